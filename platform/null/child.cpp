// No child processes: RunInChild runs its work on the calling thread,
// collecting what it writes (for systems that cannot fork, Windows among them).
#include <vector>

#include "platform/process.h"

namespace exm {
namespace {

// The output of the work RunInChild runs on this thread (null outside it).
thread_local std::vector<char>* collected = nullptr;

}  // namespace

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
