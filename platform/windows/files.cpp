// Windows file access, through the wide API (names in the system's code page).
// Regular outputs are written to a temporary file in the same folder, flushed
// and moved over the old file (MoveFileEx with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH), so a failed write never leaves a truncated file;
// devices and pipes (NUL, a pipe to another program) are written in place.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/windows/text.h"

namespace exm {
namespace {

// Owns one HANDLE and closes it once. Both INVALID_HANDLE_VALUE and null count as no handle.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  void close() {
    if (valid()) CloseHandle(handle_);
    // Resetting after closing keeps the destructor from closing the same handle a second time.
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

HANDLE OpenForReading(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open as well, so callers can detect it and refuse it
  // by name. The sharing flags let files that others have open still be read.
  return CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IsFolder(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Reads up to `max_bytes`; with `whole`, more than that is an error.
bool ReadLimited(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                 size_t max_bytes, bool whole) {
  bytes->clear();
  Handle file(OpenForReading(path));
  if (!file.valid()) {
    *error = SystemReason(GetLastError());
    return false;
  }
  if (IsFolder(file.get())) {
    *error = "Is a directory";
    return false;
  }
  // One byte past the limit tells a file at the limit from a longer one.
  const size_t want = whole ? max_bytes + 1 : max_bytes;
  size_t done = 0;
  while (done < want) {
    // The buffer grows by doubling from 64 KiB and never past `want`. For max_bytes 100000 with
    // `whole`, want is 100001, so the buffer is 65536 bytes and then 100001.
    bytes->resize(std::min(want, std::max<size_t>(done * 2, 65536)));
    // Each read is capped at 1 GiB so that its length fits a DWORD. Short reads simply loop.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes->data() + done, chunk, &got, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the writing end of a pipe closed
      *error = SystemReason(err);
      bytes->clear();
      return false;
    }
    // A read of zero bytes marks the end of the file, and the bytes so far stand.
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  if (whole && done > max_bytes) {
    *error = "larger than " + std::to_string(max_bytes / kMiB) + " MiB";
    bytes->clear();
    return false;
  }
  return true;
}

// Writes every piece in order, looping over partial writes, with each call capped at 1 GiB.
bool WriteAll(HANDLE file, std::span<const std::span<const uint8_t>> pieces, DWORD* err) {
  for (std::span<const uint8_t> piece : pieces) {
    while (!piece.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file, piece.data(), chunk, &written, nullptr)) {
        *err = GetLastError();
        return false;
      }
      // A write that accepts nothing and reports no error would loop forever, so it counts as a
      // write fault.
      if (written == 0) {
        *err = ERROR_WRITE_FAULT;
        return false;
      }
      piece = piece.subspan(written);
    }
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  // Keeps the trailing separator, or gives "" for a bare name, so that folder + name rebuilds a
  // path.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Opens the new temporary file for `path`: "." NAME "." PID "." N ".tmp" in
// the same folder, so that the move over the old file stays on one volume.
HANDLE CreateTemporary(const std::string& path, std::wstring* name, DWORD* err) {
  // A counter shared by all threads and calls keeps names distinct within the process. For
  // "out/song.wav" in process 1234, the first name is "out/.song.wav.1234.0.tmp".
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOf(path);
  const std::string base = path.substr(folder.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = folder + "." + base + "." + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(counter++) + ".tmp";
    *name = WidePath(temp);
    // CREATE_NEW with no sharing fails instead of reusing a file that exists.
    HANDLE file = CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    *err = GetLastError();
    // Gives up at once on any error other than a name already taken. After 100 taken names, `err`
    // holds the last of those errors.
    if (*err != ERROR_FILE_EXISTS && *err != ERROR_ALREADY_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool WriteReplacing(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                    std::string* error) {
  std::wstring temp;
  DWORD err = 0;
  Handle file(CreateTemporary(path, &temp, &err));
  if (!file.valid()) {
    *error = SystemReason(err);
    // Denied access usually concerns the folder where the temporary file is created, not the
    // output itself, so the message names that folder.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT)
      *error += " (in the folder of " + path + ")";
    return false;
  }
  bool ok = WriteAll(file.get(), pieces, &err);
  // Flushing before the move means the data is on disk before the new name points at it.
  if (ok && !FlushFileBuffers(file.get())) {
    err = GetLastError();
    ok = false;
  }
  // The handle was opened without sharing, so it is closed before the attributes change and the
  // move.
  file.close();
  if (ok) {
    // The temporary file was hidden until complete; the output is not.
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ok = MoveFileExW(temp.c_str(), WidePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) err = GetLastError();
  }
  if (!ok) {
    // Any failure removes the temporary file, so the old output stays as it was.
    DeleteFileW(temp.c_str());
    *error = SystemReason(err);
  }
  return ok;
}

bool WriteInPlace(HANDLE file, std::span<const std::span<const uint8_t>> pieces,
                  std::string* error) {
  DWORD err = 0;
  if (WriteAll(file, pieces, &err)) return true;
  *error = SystemReason(err);
  return false;
}

// The volume and file index of an existing file, which name it whatever the path.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  Handle file(OpenForReading(path));
  return file.valid() && GetFileInformationByHandle(file.get(), info);
}

// A file that is not on a disk: a device (NUL, CON) or a pipe.
bool OpensAsDevice(const std::string& path) {
  Handle file(CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  return file.valid() && GetFileType(file.get()) != FILE_TYPE_DISK;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes) {
  // With `whole`, a file larger than max_bytes is an error rather than a prefix.
  return ReadLimited(path, bytes, error, max_bytes, true);
}

bool ReadFileStart(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes) {
  // Returns at most the first max_bytes bytes. A longer file is not an error.
  return ReadLimited(path, bytes, error, max_bytes, false);
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
  const HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = SystemReason(GetLastError());
    return;
  }
  if (IsFolder(file)) {
    CloseHandle(file);
    error_ = "Is a directory";
    return;
  }
  // The handle is kept as an integer. The destructor treats a negative value as no file.
  handle_ = reinterpret_cast<intptr_t>(file);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<uint64_t> ReadOnlyFile::regular_size() const {
  const auto file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER size;
  // Only disk files have a size here. Pipes, devices and a file that failed to open give nullopt.
  if (handle_ < 0 || GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size))
    return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

bool ReadOnlyFile::read_at(uint64_t offset, std::span<uint8_t> out, std::string* error,
                           bool* ended) const {
  *ended = false;
  size_t done = 0;
  while (done < out.size()) {
    // An OVERLAPPED structure on a synchronous handle gives the offset of
    // this read alone, as pread does.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    // A read at or past the end fails with ERROR_HANDLE_EOF. It is reported through `ended` with
    // no error text.
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out.data() + done, chunk, &got, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) {
        *ended = true;
      } else {
        *error = SystemReason(err);
      }
      return false;
    }
    if (got == 0) {
      *ended = true;
      return false;
    }
    done += got;
  }
  return true;
}

MappedFile::MappedFile(const ReadOnlyFile& file, size_t max_bytes) {
  const std::optional<uint64_t> size = file.regular_size();
  // Leaves the map empty for files that are not on disk, empty files, and files over max_bytes.
  // Sizes 0, 0 below then map the whole file.
  if (!size || *size == 0 || *size > max_bytes) return;
  const HANDLE mapping = CreateFileMappingW(reinterpret_cast<HANDLE>(file.handle()), nullptr,
                                            PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return;
  // The view keeps the mapping alive once its handle is closed.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(*size));
  CloseHandle(mapping);
  if (view != nullptr) {
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<size_t>(*size);
  }
}

// The temporary ReadOnlyFile closes its handle once the constructor returns, and the mapped view
// stays valid after that.
MappedFile::MappedFile(const std::string& path, size_t max_bytes)
    : MappedFile(ReadOnlyFile(path), max_bytes) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::optional<PathKind> KindOfPath(const std::string& path, std::string* error) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    // A path that is missing, or whose folder is missing, is a result and not an error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    *error = SystemReason(err);
    return std::nullopt;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kFolder;
  // Folders are told apart first. Among the rest, anything that opens as something other than a
  // disk file is kPathKind::kOther.
  return OpensAsDevice(path) ? PathKind::kOther : PathKind::kRegularFile;
}

bool WriteFileReplacing(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                        std::string* error, TemporaryKind, bool) {
  // "-" writes straight to this process's standard output, with no temporary file.
  if (IsStandardOutput(path)) return WriteInPlace(GetStdHandle(STD_OUTPUT_HANDLE), pieces, error);
  if (OpensAsDevice(path)) {
    Handle device(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
    if (!device.valid()) {
      *error = SystemReason(GetLastError());
      return false;
    }
    return WriteInPlace(device.get(), pieces, error);
  }
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  // A folder is refused with a plain message before any temporary file is created beside it.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "Is a directory";
    return false;
  }
  return WriteReplacing(path, pieces, error);
}

std::optional<std::string> OutputOverwritesInput(const std::string& output,
                                                 std::span<const std::string> inputs) {
  BY_HANDLE_FILE_INFORMATION out;
  if (!FileIdentity(output, &out)) return std::nullopt;
  for (const std::string& input : inputs) {
    BY_HANDLE_FILE_INFORMATION in;
    // Two names are the same file when the volume serial and both halves of the file index match.
    // This catches different spellings of one path.
    if (FileIdentity(input, &in) && in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
        in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow)
      return input;
  }
  return std::nullopt;
}

// "-" means standard output, never a file named "-", so it is not looked up as a path.
bool IsDeviceOrPipe(const std::string& path) { return path != "-" && OpensAsDevice(path); }

bool IsStandardOutput(const std::string& path) { return path == "-"; }

}  // namespace exm
