/*
 * Watches files for saves through inotify watches on their folders rather than on the files, so a
 * save that renames or recreates a file is still seen. watch replaces the whole watched set,
 * adding one watch per distinct folder and recording each (watch, file name) pair. wait_for_save
 * then waits for an event naming one of those pairs and keeps reading until no matching event
 * arrives for the settle time. watch must be called before waiting, or no event can match.
 */
#include "platform/file_watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

namespace exm {
namespace {

// Everything that leaves a file with new content in place: a write that ends,
// a rename onto the name, a new file of that name.
constexpr uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "song.exm" splits to (".", "song.exm"), "/a.exm" to ("/", "a.exm") and "d/a.exm" to ("d",
  // "a.exm").
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

class InotifyWatch : public FileWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }

  bool watch(const std::vector<std::string>& paths, std::string* error) override {
    for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(fd_, wd);
    folders_.clear();
    names_.clear();
    std::map<std::string, int> by_folder;
    for (const std::string& path : paths) {
      auto [folder, name] = SplitPath(path);
      auto it = by_folder.find(folder);
      // Paths in one folder share its watch; a folder that fails ends the call with the folders
      // added before it still watched.
      if (it == by_folder.end()) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kSaveEvents);
        if (wd < 0) {
          *error = folder + ": " + std::strerror(errno);
          return false;
        }
        it = by_folder.emplace(folder, wd).first;
        folders_[wd] = folder;
      }
      names_.insert({it->second, name});
    }
    return true;
  }

  bool wait_for_save(int timeout_ms, int settle_ms,
                     std::chrono::steady_clock::time_point* saved_at) override {
    if (!take_events(timeout_ms)) return false;
    *saved_at = std::chrono::steady_clock::now();
    // Events that arrive within settle_ms of each other count as one save, stamped with the time
    // of the first.
    while (take_events(settle_ms)) {
    }
    return true;
  }

 private:
  // Reads what arrives within `timeout_ms`; true when it touched a watched file.
  bool take_events(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call, so reading unrelated events uses up the timeout instead
    // of restarting it.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      struct pollfd ready = {fd_, POLLIN, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
      bool saved = false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Events with no name concern the folder itself and never match.
        if (event->len > 0 && names_.count({event->wd, std::string(event->name)}) != 0) {
          saved = true;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
      if (saved) return true;
    }
  }

  int fd_;
  std::map<int, std::string> folders_;
  std::set<std::pair<int, std::string>> names_;
};

}  // namespace

std::unique_ptr<FileWatch> OpenFileWatch(std::string* error) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace exm
