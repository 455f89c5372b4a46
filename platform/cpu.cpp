/*
 * Asks the processor through CPUID whether it can run SSE4.1 instructions.
 */
#include "platform/cpu.h"

#include <cpuid.h>

namespace exm {

bool CpuHasSse41() {
  unsigned eax, ebx, ecx, edx;
  // A processor without CPUID leaf 1 counts as lacking SSE4.1.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 19)) != 0;
}

}  // namespace exm
