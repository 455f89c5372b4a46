// Nothing known of the process.
#include "platform/process.h"

namespace exm {

int64_t PeakMemoryBytes() { return 0; }

std::string RunningProgramPath() { return ""; }

std::string RunningProgramFile() { return ""; }

std::string RunningProgramFolder() { return ""; }

}  // namespace exm
