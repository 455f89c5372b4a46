// Whole-file reading with a size limit, and the one writer of every output:
// crash-safe replacement of regular files, direct writes to devices and pipes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace exm {

// How much each reader takes at most (the docs state these limits).
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMaxSongBytes = 64 * kMiB;         // song files and song texts
constexpr size_t kMaxMidiBytes = 16 * kMiB;         // Standard MIDI Files
constexpr size_t kMaxSoundFontBytes = 1024 * kMiB;  // SoundFont banks

// Reads the whole file, refusing a folder and anything longer than `max_bytes`
// (a device or a pipe is read until it ends or passes the limit). On failure
// returns false with the system's reason, or "larger than N MiB".
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes);

// A regular file mapped read-only, for a reader that uses a few parts of a
// large file: a page is read when first touched. Not mapped (read the file
// instead) unless it is a regular file of 1 to `max_bytes` bytes that maps.
class MappedFile {
 public:
  MappedFile(const std::string& path, size_t max_bytes);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool mapped() const { return data_ != nullptr; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Reads at most the first `max_bytes` bytes of the file (all of a shorter one).
bool ReadFileStart(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
                   size_t max_bytes);

// How WriteFileReplacing makes its temporary file: anonymous (O_TMPFILE,
// named only once complete) where the file system allows, else named; or
// always named (for tests of the named file's removal).
enum class TemporaryKind { kAnonymousWherePossible, kNamed };

// Writes `pieces` back to back as the output `path`:
// - "-", or a name of standard output (/dev/stdout, /dev/fd/1): standard
//   output, written in place;
// - a device, pipe or socket (also behind links) is opened and written directly;
// - a symbolic link is followed, and its final target written as below;
// - a regular file, or a name that does not exist yet, gets the content through
//   a temporary file in the same folder, flushed to disk and renamed over it:
//   an existing file keeps its mode and is either left as it was or replaced by
//   the complete new content. The temporary file is anonymous until complete
//   where the file system allows (a process killed outright leaves nothing);
//   a named one ("." NAME "." PID "." N ".tmp", within NAME_MAX) is removed on
//   SIGINT, SIGTERM and SIGHUP before the signal takes its course.
// With `executable`, a new file is made executable (as the umask allows) and a
// replaced one gains the execute bits matching its read bits.
// On failure any temporary file is removed and `error` holds the system's reason.
bool WriteFileReplacing(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                        std::string* error,
                        TemporaryKind kind = TemporaryKind::kAnonymousWherePossible,
                        bool executable = false);

// The first of `inputs` that is the same regular file as `output` (through
// links, other names or hard links), or nullopt. Commands refuse such an
// output before any work: writing it would destroy what they read.
std::optional<std::string> OutputOverwritesInput(const std::string& output,
                                                 std::span<const std::string> inputs);

// True when `path` is (or links to) a device, a pipe or a socket, or names
// standard output: an output written in place, whatever its name.
bool IsDeviceOrPipe(const std::string& path);

// True when `path` is "-" or another name of the process's standard output
// (/dev/stdout, /dev/fd/1: the same file as descriptor 1).
bool IsStandardOutput(const std::string& path);

// True when standard error is a terminal.
bool StderrIsTerminal();

// A path the running program's own file can be read by (for what is appended
// to it), and the folder it lies in, with a closing separator (for the
// programs installed beside it).
std::string RunningProgramFile();
std::string RunningProgramFolder();

}  // namespace exm
