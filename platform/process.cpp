/*
 * Reads the process's peak resident memory with getrusage and scales it to bytes.
 */
#include "platform/process.h"

#include <sys/resource.h>

namespace exm {

int64_t PeakMemoryBytes() {
  struct rusage usage = {};
  // A failing getrusage gives 0.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

}  // namespace exm
