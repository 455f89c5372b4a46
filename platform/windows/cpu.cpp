// The processor check on Windows.
#include "platform/cpu.h"

#include <cpuid.h>
#include <windows.h>

#include <cstdio>

namespace exm {

bool CpuHasSse41() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Returns false when leaf 1 cannot be queried. Bit 19 of ECX from leaf 1 is the SSE4.1 flag.
  return (ecx & (1u << 19)) != 0;
}

int ShowNoSse41Error() {
  static constexpr char kText[] = "Error: No SSE4.1 capable CPU detected. Enjoy the silence.";
  DWORD written = 0;
  // Writes the text without its terminating null byte.
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kText, sizeof kText - 1, &written, nullptr);
  // Waits five seconds before returning 0.
  Sleep(5000);
  return 0;
}

int AvailableCores() {
  DWORD_PTR process = 0, system = 0;
  // Counts the set bits of the process's affinity mask: 0b1011 gives 3 usable cores. Otherwise
  // falls back to the system's processor count, and to at least 1.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return __builtin_popcountll(process);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

}  // namespace exm
