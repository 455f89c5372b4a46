// POSIX file access. Regular outputs are written through a temporary file and
// rename(2), so that a failed write never leaves a truncated file behind;
// devices and pipes, which cannot be renamed over, are written in place.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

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

// Creates a fresh temporary file next to `path`; returns its descriptor or -1.
// The name holds the process id and a counter, and O_EXCL makes sure that no
// other file, another writer's included, is ever opened by mistake.
int CreateTemporaryBeside(const std::string& path, std::string* temp_path, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOf(path);
  const std::string name = path.substr(folder.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                 std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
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
                    bool executable) {
  std::string temp_path;
  const int fd = CreateTemporaryBeside(path, &temp_path, executable ? 0777 : 0666);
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
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp_path.c_str());
    *error = Reason(err);
    return false;
  }
  return true;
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
                        std::string* error, bool executable) {
  if (path == "-") {
    const int err = WritePieces(STDOUT_FILENO, pieces);
    if (err != 0) *error = Reason(err);
    return err == 0;
  }
  std::string target;
  if (!FollowLinks(path, &target)) {
    *error = Reason(errno);
    return false;
  }
  struct stat info;
  if (::stat(target.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      *error = Reason(errno);
      return false;
    }
    return WriteReplacing(target, nullptr, pieces, error, executable);
  }
  if (S_ISDIR(info.st_mode)) {
    *error = Reason(EISDIR);
    return false;
  }
  if (!S_ISREG(info.st_mode)) return WriteInPlace(target, pieces, error);
  return WriteReplacing(target, &info, pieces, error, executable);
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
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace exm
