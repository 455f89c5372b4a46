// The processor check. This file and its users before the check are built
// without SSE4.1 code generation, so they run on any x86-64 processor.
#pragma once

namespace exm {

// True when CPUID leaf 1 reports SSE4.1 (ECX bit 19).
bool CpuHasSse41();

// The player's answer to a processor without SSE4.1: its error text on
// standard output, then a pause of five seconds. Returns the exit code, 0.
int ShowNoSse41Error();

// The processor cores this process may run on (at least 1).
int AvailableCores();

}  // namespace exm
