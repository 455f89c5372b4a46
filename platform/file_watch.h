// Notices saves of a set of files through the kernel's file notifications
// (inotify). The folders are watched rather than the files, so that editors
// which save by writing a new file and renaming it over the old one are seen
// as well as those which write in place.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace exm {

class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // Replaces the watched set. Returns false with the reason when a folder
  // cannot be watched.
  virtual bool watch(const std::vector<std::string>& paths, std::string* error) = 0;
  // Waits up to `timeout_ms` for a save of a watched file; true when one
  // happened, with `saved_at` set to when it was seen. Events that follow
  // within `settle_ms` of it are taken in too, so that an editor's several
  // writes count as one save.
  virtual bool wait_for_save(int timeout_ms, int settle_ms,
                             std::chrono::steady_clock::time_point* saved_at) = 0;
};

// Null with the reason when the system gives no notifications.
std::unique_ptr<FileWatch> OpenFileWatch(std::string* error);

}  // namespace exm
