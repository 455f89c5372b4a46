// Work run in a child on POSIX: fork, with a pipe that carries what the child
// writes back to the parent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/process.h"

namespace exm {
namespace {

// The pipe to the parent, in a child of RunInChild.
int child_output = -1;

}  // namespace

void WriteToParent(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(child_output, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(2);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

ChildResult RunInChild(const std::function<int()>& work, size_t max_bytes, int timeout_ms) {
  ChildResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_output = fds[1];
    ::_exit(work());
  }
  ::close(fds[1]);
  bool ended = false;
  // Memory for the output may run out: the child is ended and waited for all the same.
  std::exception_ptr failure;
  try {
    std::vector<char> buffer(1 << 16);
    while (true) {
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // the work hangs
      const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      // Output of exactly `max_bytes` is whole; a byte more is cut.
      const size_t room = max_bytes - result.bytes.size();
      result.bytes.insert(result.bytes.end(), buffer.data(),
                          buffer.data() + std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) > room) {
        result.cut = true;
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
    ended = false;
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) std::rethrow_exception(failure);
  if (ended && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.finished = result.exit_code == 0;
  }
  return result;
}

}  // namespace exm
