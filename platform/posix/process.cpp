// The running process on POSIX: getrusage for the peak memory, /proc/self/exe
// for the program's file (work run in a child: child.cpp).
#include "platform/process.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

namespace exm {

int64_t PeakMemoryBytes() {
  struct rusage usage = {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

std::string RunningProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

std::string RunningProgramFile() { return "/proc/self/exe"; }

std::string RunningProgramFolder() {
  const std::string path = RunningProgramPath();
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace exm
