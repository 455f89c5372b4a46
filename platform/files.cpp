// POSIX file access. Regular outputs are written through a temporary file and
// rename(2), so that a failed write never leaves a truncated file behind;
// devices and pipes, which cannot be renamed over, are written in place.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace exm {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// Writes all of `bytes`, retrying short writes. Returns 0 or an errno value.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int WritePieces(int fd, std::span<const std::span<const uint8_t>> pieces) {
  for (const auto& piece : pieces) {
    if (const int err = WriteAll(fd, piece)) return err;
  }
  return 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The path a write to `path` ends up at: symbolic links followed one after the
// other (a dangling link leads to the name it points at). Returns false with
// errno set on a loop of links or an unreadable link.
bool FollowLinks(std::string path, std::string* target) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = path;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    const std::string to(link, static_cast<size_t>(n));
    path = to.starts_with('/') ? to : FolderOf(path) + to;
  }
  errno = ELOOP;
  return false;
}

// Named temporary files that exist right now, so that SIGINT, SIGTERM and
// SIGHUP remove them before the process ends. A slot is claimed by its
// writer, its name filled in, and marked live once the file exists; the
// handler reads only live slots.
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 claimed, 2 live (the file exists)
  char path[PATH_MAX];
};
TemporarySlot temporary_slots[32];

constexpr int kRemovingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kRemovingSignalCount = sizeof kRemovingSignals / sizeof kRemovingSignals[0];
std::mutex handlers_mutex;
int writers = 0;  // writes in progress, under handlers_mutex
struct sigaction previous_actions[kRemovingSignalCount];
bool handler_installed[kRemovingSignalCount] = {};

void RemoveTemporariesAndDie(int sig) {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
  // The action that was there before (the default, or a handler that ends the
  // process in its own way) takes the signal once this handler returns.
  for (int k = 0; k < kRemovingSignalCount; ++k) {
    if (kRemovingSignals[k] == sig) ::sigaction(sig, &previous_actions[k], nullptr);
  }
  ::raise(sig);
}

// Installs the removing handler for the time a write is in progress, on top
// of whatever handles those signals then; an ignored signal stays ignored.
class RemovalOnSignals {
 public:
  RemovalOnSignals() {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (writers++ > 0) return;
    struct sigaction action = {};
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    for (int k = 0; k < kRemovingSignalCount; ++k) {
      struct sigaction current;
      handler_installed[k] =
          ::sigaction(kRemovingSignals[k], nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
      if (handler_installed[k]) {
        previous_actions[k] = current;
        ::sigaction(kRemovingSignals[k], &action, nullptr);
      }
    }
  }
  ~RemovalOnSignals() {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (--writers > 0) return;
    for (int k = 0; k < kRemovingSignalCount; ++k) {
      if (handler_installed[k]) ::sigaction(kRemovingSignals[k], &previous_actions[k], nullptr);
    }
  }
  RemovalOnSignals(const RemovalOnSignals&) = delete;
  RemovalOnSignals& operator=(const RemovalOnSignals&) = delete;
};

// A temporary name while it may exist: registered so that the signals above
// remove it. Without a free slot the name is simply not removed on a signal.
class RegisteredName {
 public:
  RegisteredName() {
    for (TemporarySlot& s : temporary_slots) {
      int free = 0;
      if (s.state.compare_exchange_strong(free, 1)) {
        slot_ = &s;
        return;
      }
    }
  }
  ~RegisteredName() {
    if (slot_ != nullptr) slot_->state.store(0);
  }
  RegisteredName(const RegisteredName&) = delete;
  RegisteredName& operator=(const RegisteredName&) = delete;

  // The name, before the file is made (the handler does not read it yet).
  void set(const std::string& path) {
    if (slot_ == nullptr || path.size() >= sizeof slot_->path) return;
    slot_->state.store(1);
    std::memcpy(slot_->path, path.c_str(), path.size() + 1);
  }
  // The file now exists under the name.
  void made() {
    if (slot_ != nullptr) slot_->state.store(2);
  }
  // The file no longer exists under the name (renamed or removed).
  void gone() {
    if (slot_ != nullptr) slot_->state.store(1);
  }

 private:
  TemporarySlot* slot_ = nullptr;
};

// A temporary name next to `path`, unique to this process and call: the
// file's name, shortened so that the whole stays within NAME_MAX, then the
// process id and a counter.
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOf(path);
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += std::to_string(counter.fetch_add(1));
  suffix += ".tmp";
  std::string name = path.substr(folder.size());
  const size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) {
    name.resize(room);
    // Not in the middle of a UTF-8 character.
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
      name.pop_back();
    if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80) != 0) name.pop_back();
  }
  std::string temp = folder;
  temp += '.';
  temp += name;
  temp += suffix;
  return temp;
}

// Creates a fresh temporary file next to `path`; returns its descriptor or -1.
// O_EXCL makes sure that no other file, another writer's included, is ever
// opened by mistake.
int CreateTemporaryBeside(const std::string& path, std::string* temp_path, RegisteredName* name,
                          mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = TemporaryName(path);
    name->set(*temp_path);
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) name->made();
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// An anonymous file in the folder of `path` (O_TMPFILE): it has no name until
// it is complete, so a process killed outright leaves nothing behind. -1 where
// the file system does not make them.
int CreateAnonymousBeside(const std::string& path, mode_t mode) {
  const std::string folder = FolderOf(path);
  return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the anonymous file `fd` a temporary name next to `path`. Returns false
// with errno set when it cannot (no /proc, say).
bool NameAnonymous(int fd, const std::string& path, std::string* temp_path, RegisteredName* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = TemporaryName(path);
    name->set(*temp_path);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_path->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name->made();
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool WriteInPlace(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                  std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Reason(errno);
    return false;
  }
  int err = WritePieces(fd, pieces);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) *error = Reason(err);
  return err == 0;
}

bool WriteReplacing(const std::string& path, const struct stat* old,
                    std::span<const std::span<const uint8_t>> pieces, std::string* error,
                    TemporaryKind kind, bool executable) {
  const RemovalOnSignals removal;
  const mode_t new_mode = executable ? 0777 : 0666;
  RegisteredName name;
  std::string temp_path;
  const bool anonymous_tried = kind == TemporaryKind::kAnonymousWherePossible;
  int fd = anonymous_tried ? CreateAnonymousBeside(path, new_mode) : -1;
  const bool anonymous = fd >= 0;
  if (!anonymous) fd = CreateTemporaryBeside(path, &temp_path, &name, new_mode);
  if (fd < 0) {
    *error = Reason(errno);
    if (errno == EACCES || errno == EROFS) *error += " (in the folder of " + path + ")";
    return false;
  }
  int err = 0;
  if (old != nullptr) {
    // The owner first: changing it may clear the set-id bits the mode restores.
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
      // Only the owner's own files can be given away; the new file stays ours.
    }
    mode_t mode = old->st_mode & 07777;
    if (executable) mode |= (mode & 0444) >> 2;
    if (::fchmod(fd, mode) != 0) err = errno;
  }
  if (err == 0) err = WritePieces(fd, pieces);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == 0 && anonymous && !NameAnonymous(fd, path, &temp_path, &name)) {
    // The content is complete but cannot be given a name: write it again
    // through a named temporary file.
    ::close(fd);
    return WriteReplacing(path, old, pieces, error, TemporaryKind::kNamed, executable);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) {
    name.gone();
    return true;
  }
  if (!temp_path.empty()) ::unlink(temp_path.c_str());
  name.gone();
  *error = Reason(err);
  return false;
}

bool ReadLimited(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                 size_t max_bytes, bool whole) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Reason(errno);
    return false;
  }
  struct stat info = {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    *error = Reason(EISDIR);
    return false;
  }
  if (whole && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    *error = "larger than " + std::to_string(max_bytes / kMiB) + " MiB";
    return false;
  }
  bytes->clear();
  // One allocation for a regular file (a sound bank is megabytes).
  if (S_ISREG(info.st_mode)) {
    bytes->reserve(std::min(static_cast<size_t>(info.st_size), max_bytes));
  }
  uint8_t chunk[65536];
  for (;;) {
    const size_t want = whole ? sizeof chunk : std::min(sizeof chunk, max_bytes - bytes->size());
    if (want == 0) break;
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Reason(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (bytes->size() + static_cast<size_t>(n) > max_bytes) {
      *error = "larger than " + std::to_string(max_bytes / kMiB) + " MiB";
      ::close(fd);
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes) {
  return ReadLimited(path, bytes, error, max_bytes, true);
}

MappedFile::MappedFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat info = {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) <= max_bytes) {
    void* data = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      data_ = static_cast<const uint8_t*>(data);
      size_ = static_cast<size_t>(info.st_size);
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

bool ReadFileStart(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes) {
  return ReadLimited(path, bytes, error, max_bytes, false);
}

bool WriteFileReplacing(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                        std::string* error, TemporaryKind kind, bool executable) {
  if (IsStandardOutput(path)) {
    const int err = WritePieces(STDOUT_FILENO, pieces);
    if (err != 0) *error = Reason(err);
    return err == 0;
  }
  // A device or a pipe, whatever links lead to it (/dev/stderr's link ends in
  // "pipe:[N]", which only the kernel follows), is opened by its own name.
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    return WriteInPlace(path, pieces, error);
  std::string target;
  if (!FollowLinks(path, &target)) {
    *error = Reason(errno);
    return false;
  }
  if (::stat(target.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      *error = Reason(errno);
      return false;
    }
    return WriteReplacing(target, nullptr, pieces, error, kind, executable);
  }
  if (S_ISDIR(info.st_mode)) {
    *error = Reason(EISDIR);
    return false;
  }
  if (!S_ISREG(info.st_mode)) return WriteInPlace(target, pieces, error);
  return WriteReplacing(target, &info, pieces, error, kind, executable);
}

std::optional<std::string> OutputOverwritesInput(const std::string& output,
                                                 std::span<const std::string> inputs) {
  struct stat out;
  if (output == "-" || ::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) {
    return std::nullopt;
  }
  for (const std::string& input : inputs) {
    struct stat in;
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return input;
    }
  }
  return std::nullopt;
}

bool IsDeviceOrPipe(const std::string& path) {
  struct stat info;
  return (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) ||
         (path != "-" && IsStandardOutput(path));
}

bool IsStandardOutput(const std::string& path) {
  if (path == "-") return true;
  struct stat named, out;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino && named.st_rdev == out.st_rdev;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string RunningProgramFile() { return "/proc/self/exe"; }

std::string RunningProgramFolder() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  return FolderOf(path);
}

}  // namespace exm
