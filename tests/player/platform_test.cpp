// The real platform's pure parts and its file writing, on a scratch folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/keys.h"
#include "tests/support/temp_folder.h"

namespace exm {
namespace {

// ESC followed by '[' or 'O' starts a key sequence such as an arrow or F1, so it is not a press; a
// lone ESC, or ESC followed by another ESC or by a letter, counts as one.
TEST(KeysTest, EscapeAloneIsAPressButKeySequencesAreNot) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool pressed;
  };
  const Row rows[] = {
      {"nothing", {}, false},
      {"ESC", {0x1B}, true},
      {"letters", {'a', 'q', '\n'}, false},
      {"ESC after letters", {'a', 0x1B}, true},
      {"arrow key", {0x1B, '[', 'A'}, false},
      {"F1 key", {0x1B, 'O', 'P'}, false},
      {"ESC then arrow key", {0x1B, 0x1B, '[', 'B'}, true},
      {"arrow key then ESC", {0x1B, '[', 'C', 0x1B}, true},
      {"Alt+x", {0x1B, 'x'}, true},
  };
  for (const Row& row : rows) EXPECT_EQ(HoldsEscapePress(row.bytes), row.pressed) << row.name;
}

// Fixture that writes files in a scratch folder and lists what is left there.
class FilesTest : public ::testing::Test, protected test::TempFolder {
 protected:
  // Sorted names in the scratch folder apart from . and ..; it shows whether a temporary file was
  // left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(Dir().c_str());
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes a and b as two pieces of one file; by default the temporary file may be anonymous.
  bool WriteText(const std::string& path, const std::string& a, const std::string& b,
                 std::string* error,
                 TemporaryKind kind = TemporaryKind::kAnonymousWherePossible) const {
    const std::span<const uint8_t> pieces[] = {
        {reinterpret_cast<const uint8_t*>(a.data()), a.size()},
        {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
    return WriteFileReplacing(path, pieces, error, kind);
  }
};

// Tests loop over both kinds, so each behaviour is checked with a named temporary file and with an
// anonymous one.
constexpr TemporaryKind kBothKinds[] = {TemporaryKind::kAnonymousWherePossible,
                                        TemporaryKind::kNamed};

TEST_F(FilesTest, WritesThePiecesAndReplacesAnExistingFile) {
  // The old content is longer than the new, so any leftover tail of it would show.
  Save("out.wav", "old content that is longer");
  std::string error;
  ASSERT_TRUE(WriteText(Path("out.wav"), "new ", "content", &error)) << error;
  EXPECT_EQ(Load("out.wav"), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"}) << "no temporary file is left";
  std::vector<uint8_t> bytes;
  // The file is also read back through the reader, with the song size limit.
  ASSERT_TRUE(ReadWholeFile(Path("out.wav"), &bytes, &error, kMaxSongBytes)) << error;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new content");
}

// Error texts are the system's own messages for the failures, with no wrapping.
TEST_F(FilesTest, FailuresNameTheSystemsReason) {
  std::string error;
  EXPECT_FALSE(WriteText(Path("missing/out.wav"), "a", "b", &error));
  EXPECT_EQ(error, "No such file or directory");
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(ReadWholeFile(Path("missing.exm"), &bytes, &error, kMaxSongBytes));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(ReadWholeFile(Dir(), &bytes, &error, kMaxSongBytes));
  EXPECT_EQ(error, "Is a directory");
}

TEST_F(FilesTest, ReadersStopAtTheirLimit) {
  std::vector<uint8_t> bytes;
  std::string error;
  // A device that never ends is read up to the limit, then refused.
  EXPECT_FALSE(ReadWholeFile("/dev/zero", &bytes, &error, 2 * kMiB));
  EXPECT_EQ(error, "larger than 2 MiB");
  // A regular file over the limit is refused by its size, before any reading.
  Save("big", std::string(kMiB + 1, 'x'));
  EXPECT_FALSE(ReadWholeFile(Path("big"), &bytes, &error, kMiB));
  EXPECT_EQ(error, "larger than 1 MiB");
  ASSERT_TRUE(ReadWholeFile(Path("big"), &bytes, &error, 2 * kMiB)) << error;
  EXPECT_EQ(bytes.size(), kMiB + 1);
  // The start of a file, however long.
  ASSERT_TRUE(ReadFileStart("/dev/zero", &bytes, &error, 100000)) << error;
  EXPECT_EQ(bytes.size(), 100000u);
  ASSERT_TRUE(ReadFileStart(Path("big"), &bytes, &error, 12)) << error;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xxxxxxxxxxxx");
}

// Writing through link2.exm, then link.exm, reaches private.exm; the target keeps mode 0600 and
// both links stay links.
TEST_F(FilesTest, AReplacedFileKeepsItsModeAndALinkItsTarget) {
  Save("private.exm", "old");
  ASSERT_EQ(chmod(Path("private.exm").c_str(), 0600), 0);
  ASSERT_EQ(symlink("private.exm", Path("link.exm").c_str()), 0);
  ASSERT_EQ(symlink("link.exm", Path("link2.exm").c_str()), 0);
  std::string error;
  ASSERT_TRUE(WriteText(Path("link2.exm"), "new ", "content", &error)) << error;
  EXPECT_EQ(Load("private.exm"), "new content");
  struct stat info;
  ASSERT_EQ(lstat(Path("private.exm").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(Path("link2.exm").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the links stay links";
  ASSERT_EQ(lstat(Path("link.exm").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // A dangling link leads to a new file at the name it points at.
  ASSERT_EQ(symlink("made.exm", Path("dangling.exm").c_str()), 0);
  ASSERT_TRUE(WriteText(Path("dangling.exm"), "made", "", &error)) << error;
  EXPECT_EQ(Load("made.exm"), "made");
  // A loop of links is an error with the system's reason.
  ASSERT_EQ(symlink("loop.exm", Path("loop.exm").c_str()), 0);
  EXPECT_FALSE(WriteText(Path("loop.exm"), "x", "", &error));
  EXPECT_EQ(error, "Too many levels of symbolic links");
  EXPECT_FALSE(WriteText(Dir(), "x", "", &error));
  EXPECT_EQ(error, "Is a directory");
}

// Devices and FIFOs are written directly, not replaced, so they keep their file type.
TEST_F(FilesTest, DevicesAndPipesAreWrittenInPlace) {
  std::string error;
  ASSERT_TRUE(WriteText("/dev/null", "to ", "nowhere", &error)) << error;
  struct stat info;
  ASSERT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "/dev/null is still the device";
  EXPECT_TRUE(IsDeviceOrPipe("/dev/null"));

  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(IsDeviceOrPipe(Path("pipe")));
  std::string received;
  // Opening a FIFO for writing waits for a reader, so the reader runs on its own thread before the
  // write.
  std::thread reader([&] {
    std::ifstream in(Path("pipe"), std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), {});
  });
  const bool written = WriteText(Path("pipe"), "through ", "the pipe", &error);
  reader.join();
  EXPECT_TRUE(written) << error;
  EXPECT_EQ(received, "through the pipe");
  ASSERT_EQ(lstat(Path("pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // A name that does not exist is neither a device nor a pipe.
  EXPECT_FALSE(IsDeviceOrPipe(Path("pipe.wav")));
}

// The temporary file's name is not fixed, so files that happen to have a likely temporary name are
// left alone.
TEST_F(FilesTest, TheTemporaryNameIsNobodyElses) {
  // Files named like a fixed temporary name stay as they are.
  Save("out.exm.tmp", "someone's notes");
  Save(".out.exm.tmp", "more notes");
  std::string error;
  ASSERT_TRUE(WriteText(Path("out.exm"), "song", "", &error)) << error;
  EXPECT_EQ(Load("out.exm.tmp"), "someone's notes");
  EXPECT_EQ(Load(".out.exm.tmp"), "more notes");
  EXPECT_EQ(Names(), (std::vector<std::string>{".out.exm.tmp", "out.exm", "out.exm.tmp"}));
}

// Each write is 1 MiB, so two threads writing at once overlap; the result must be one whole
// version, never a mix, with no temporary file left.
TEST_F(FilesTest, TwoWritersAtOnceLeaveOneCompleteVersion) {
  // Large enough that the writes overlap in time.
  const std::string a(kMiB, 'a'), b(kMiB, 'b');
  for (int round = 0; round < 5; ++round) {
    std::string error_a, error_b;
    bool ok_a = false, ok_b = false;
    std::thread first([&] { ok_a = WriteText(Path("song.wav"), a, "", &error_a); });
    std::thread second([&] { ok_b = WriteText(Path("song.wav"), b, "", &error_b); });
    first.join();
    second.join();
    EXPECT_TRUE(ok_a) << error_a;
    EXPECT_TRUE(ok_b) << error_b;
    const std::string now = Load("song.wav");
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(Names(), std::vector<std::string>{"song.wav"});
  }
}

// An output counts as an input when it names the same file, whether through a symlink, a hard link
// or a different path; the matching input's path is returned.
TEST_F(FilesTest, AnOutputThatIsAnInputIsFound) {
  Save("song.exms", "text");
  Save("other.exms", "text");
  ASSERT_EQ(symlink("song.exms", Path("link.exms").c_str()), 0);
  ASSERT_EQ(link(Path("song.exms").c_str(), Path("hard.exms").c_str()), 0);
  const std::vector<std::string> inputs = {Path("other.exms"), Path("song.exms")};
  struct Row {
    const char* name;
    std::string output;
    std::optional<std::string> input;
  };
  // A new file, a different name, "-" and a device name no input.
  const Row rows[] = {
      {"the input itself", Path("song.exms"), Path("song.exms")},
      {"through a link", Path("link.exms"), Path("song.exms")},
      {"a hard link", Path("hard.exms"), Path("song.exms")},
      {"another name for it", Dir() + "/./song.exms", Path("song.exms")},
      {"a new file", Path("new.exm"), std::nullopt},
      {"a different file", Path("other.exm"), std::nullopt},
      {"standard output", "-", std::nullopt},
      {"a device", "/dev/null", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(OutputOverwritesInput(row.output, inputs), row.input) << row.name;
  }
}

TEST_F(FilesTest, AWriteThatFailsMidwayLeavesTheOldFileUntouched) {
  Save("out.wav", "the old file");
  // A file size limit makes write(2) fail with EFBIG part way through.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // A limit of 4 bytes lets the three-byte first piece through and stops the second.
  small.rlim_cur = 4;
  // With SIGXFSZ ignored, the write fails with EFBIG and the process keeps running.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool written = WriteText(Path("out.wav"), "new", " and longer content", &error);
  // The limit and the handler are restored before the checks, so the rest of the test runs
  // normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(Load("out.wav"), "the old file");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"}) << "the temporary file is removed";
}

TEST_F(FilesTest, ALongNameGetsATemporaryNameWithinTheLimit) {
  // 250 bytes of name (the most a file name may have is 255), some of them
  // two-byte characters that the shortened temporary name must not split.
  const std::string name = std::string(220, 'x') + std::string(23, 'y') + "\xC3\xA9" + "z.wav";
  ASSERT_EQ(name.size(), 250u);
  for (TemporaryKind kind : kBothKinds) {
    std::string error;
    ASSERT_TRUE(WriteText(Path(name), "new", "", &error, kind)) << error;
    EXPECT_EQ(Load(name), "new");
    // The second write replaces an existing file, so the temporary name is needed alongside the
    // 250-byte name.
    ASSERT_TRUE(WriteText(Path(name), "newer", "", &error, kind)) << error;
    EXPECT_EQ(Load(name), "newer");
    EXPECT_EQ(Names(), std::vector<std::string>{name});
  }
}

// A child process writes out.wav under a file size limit, which raises SIGXFSZ
// part way through: by default that kills the process outright (as kill -9
// would); a handler for it raises the signal the row is about instead.
TEST_F(FilesTest, AWriteStoppedByASignalLeavesNoTemporaryFile) {
  // Each row combines a kind of temporary file with the signal that stops the writer.
  struct Row {
    const char* name;
    TemporaryKind kind;
    void (*on_limit)(int);  // SIGXFSZ's handler; nullptr: the default (the process dies)
    int signal;             // what the child dies of
  };
  const Row rows[] = {
      {"killed outright with an anonymous temporary file", TemporaryKind::kAnonymousWherePossible,
       nullptr, SIGXFSZ},
      {"SIGTERM with a named temporary file", TemporaryKind::kNamed, [](int) { raise(SIGTERM); },
       SIGTERM},
      {"SIGINT with a named temporary file", TemporaryKind::kNamed, [](int) { raise(SIGINT); },
       SIGINT},
      {"SIGHUP with an anonymous temporary file", TemporaryKind::kAnonymousWherePossible,
       [](int) { raise(SIGHUP); }, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Save("out.wav", "the old file");
    // 1 MiB against a 64 KiB limit, so the write is always cut off part way.
    const std::string big(1 << 20, 'x');
    const pid_t child = fork();
    if (child == 0) {
      struct rlimit limit = {1 << 16, 1 << 16};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, row.on_limit == nullptr ? SIG_DFL : row.on_limit);
      std::string error;
      WriteText(Path("out.wav"), big, "", &error, row.kind);
      // The child reaches _exit(0) only if the signal did not end it; the status check below
      // rejects that.
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Whatever signal stopped the child, the old file must stay whole and no temporary file may
    // remain.
    EXPECT_EQ(Load("out.wav"), "the old file");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"});
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), row.signal);
  }
}

TEST_F(FilesTest, NamesOfStandardOutputAreWrittenInPlace) {
  // Standard output made a pipe, then a regular file, for the time of the test.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
  close(ends[1]);
  std::string error;
  bool written = true;
  // Each name writes itself followed by ";", so the pipe's content shows which writes arrived and
  // in what order; && skips the rest after a failure.
  for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
    written = written && WriteText(name, name, ";", &error);
  // A pipe on standard output counts as a device or pipe, and /dev/fd/1 is recognised as standard
  // output.
  const bool pipe_is_device = IsDeviceOrPipe("/dev/stdout") && IsStandardOutput("/dev/fd/1");
  Save("stdout.txt", "");
  // With O_APPEND, writing in place adds to the file; it does not replace the file.
  const int file = open(Path("stdout.txt").c_str(), O_WRONLY | O_APPEND);
  dup2(file, STDOUT_FILENO);
  close(file);
  const bool file_written = WriteText("/dev/stdout", "appended", "", &error);
  Save("other.txt", "");
  // /dev/stdout pointing at a regular file still counts as output written in place, while another
  // regular file does not.
  const bool file_is_output = IsDeviceOrPipe("/dev/stdout") && !IsDeviceOrPipe(Path("other.txt"));
  // Standard output is restored before any check, so gtest's output goes to the real stream.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char received[256] = {};
  const ssize_t n = read(ends[0], received, sizeof received - 1);
  close(ends[0]);
  EXPECT_TRUE(written) << error;
  EXPECT_EQ(std::string(received, n > 0 ? n : 0), "-;/dev/stdout;/dev/fd/1;/proc/self/fd/1;");
  EXPECT_TRUE(pipe_is_device);
  EXPECT_TRUE(file_written) << error;
  EXPECT_TRUE(file_is_output);
  EXPECT_EQ(Load("stdout.txt"), "appended");
  // Once standard output is restored, the file's own path is no longer standard output.
  EXPECT_FALSE(IsStandardOutput(Path("stdout.txt")));
  // Standard error made a pipe is written through its own name too.
  int err_ends[2];
  ASSERT_EQ(pipe(err_ends), 0);
  const int saved_err = dup(STDERR_FILENO);
  dup2(err_ends[1], STDERR_FILENO);
  close(err_ends[1]);
  // /dev/stderr must be written in place into the pipe in the same way.
  const bool err_written = WriteText("/dev/stderr", "to stderr", "", &error);
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  const ssize_t m = read(err_ends[0], received, sizeof received - 1);
  close(err_ends[0]);
  EXPECT_TRUE(err_written) << error;
  EXPECT_EQ(std::string(received, m > 0 ? m : 0), "to stderr");
}

}  // namespace
}  // namespace exm
