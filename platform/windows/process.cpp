// The running process on Windows: the memory counters of psapi, the program's
// file from GetModuleFileNameW, and no child processes: RunInChild runs its
// work on the calling thread (Windows cannot fork), collecting what it writes.
#include "platform/process.h"

#include <windows.h>
// The headers below need windows.h first.
#include <psapi.h>

#include "platform/windows/text.h"

namespace exm {
namespace {

// The output of the work RunInChild runs on this thread (null outside it).
thread_local std::vector<char>* collected = nullptr;

}  // namespace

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

void WriteToParent(const void* data, size_t size) {
  if (collected == nullptr) return;
  const auto* bytes = static_cast<const char*>(data);
  collected->insert(collected->end(), bytes, bytes + size);
}

ChildResult RunInChild(const std::function<int()>& work, size_t max_bytes, int) {
  ChildResult result;
  std::vector<char>* const outer = collected;
  collected = &result.bytes;
  int code = 0;
  try {
    code = work();
  } catch (...) {
    collected = outer;
    throw;
  }
  collected = outer;
  if (result.bytes.size() > max_bytes) {
    result.bytes.resize(max_bytes);
    result.cut = true;
    return result;
  }
  result.exit_code = code;
  result.finished = code == 0;
  return result;
}

}  // namespace exm
