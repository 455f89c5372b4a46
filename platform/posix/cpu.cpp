/*
 * Reads the CPU's SSE4.1 flag from cpuid leaf 1, prints the no-SSE4.1 message and then waits five
 * seconds, and counts usable cores from the affinity mask, falling back to the hardware count and
 * never going below 1.
 */
#include "platform/cpu.h"

#include <cpuid.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace exm {

bool CpuHasSse41() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 19)) != 0;
}

int ShowNoSse41Error() {
  static constexpr char kText[] = "Error: No SSE4.1 capable CPU detected. Enjoy the silence.";
  std::fwrite(kText, 1, sizeof kText - 1, stdout);
  std::fflush(stdout);
  struct timespec pause = {5, 0};
  while (::nanosleep(&pause, &pause) != 0) {
  }
  return 0;
}

int AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace exm
