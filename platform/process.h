// Facts about the running process for reports.
#pragma once

#include <cstdint>

namespace exm {

// The largest resident memory the process has used so far, in bytes.
int64_t PeakMemoryBytes();

}  // namespace exm
