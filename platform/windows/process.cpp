// The running process on Windows: the memory counters of psapi, the program's
// file from GetModuleFileNameW (no child processes: null/child.cpp).
#include "platform/process.h"

#include <windows.h>
// The headers below need windows.h first.
#include <psapi.h>

#include "platform/windows/text.h"

namespace exm {

int64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.PeakWorkingSetSize);
}

std::string RunningProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return "";
  path.resize(n);
  return NarrowPath(path);
}

// Windows keeps a running program's file from being written over or removed,
// so its path opens the program that runs (unless it was renamed meanwhile).
std::string RunningProgramFile() { return RunningProgramPath(); }

std::string RunningProgramFolder() {
  const std::string path = RunningProgramPath();
  return path.substr(0, path.find_last_of("/\\") + 1);
}

}  // namespace exm
