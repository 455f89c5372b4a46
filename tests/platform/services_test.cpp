// The platform services' contract, built once per backend: what every backend
// does alike, then what only the POSIX backend (a real child process, a real
// loader, a real program file) or only the null backend does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_watch.h"
#include "platform/keys.h"
#include "platform/process.h"
#include "platform/shared_library.h"

namespace exm {
namespace {

// Chosen at build time, so the tests shared by both backends can expect each backend's own answer
// where they differ, as the touched check below does.
constexpr bool kPosix = EXM_TEST_BACKEND_POSIX;

// Writes `text` in two pieces (the parent joins them), then returns `code`.
std::function<int()> Writes(std::string text, int code) {
  // The lambda captures the text by value because it runs after Writes has returned, in the child
  // on POSIX and in this process on the null backend.
  return [text, code] {
    // Two writes check that the parent joins pieces; "hello" goes as "he" then "llo", and an empty
    // text makes two zero-length writes.
    const size_t half = text.size() / 2;
    WriteToParent(text.data(), half);
    WriteToParent(text.data() + half, text.size() - half);
    return code;
  };
}

TEST(RunInChildTest, OutputExitCodeAndTheLimit) {
  struct Row {
    const char* name;
    std::string written;
    int code;
    size_t max_bytes;
    bool finished;
    int exit_code;
    bool cut;
    std::string read;
  };
  // With a limit of 70000, the 200000 bytes reach the parent in many reads, and the kept bytes
  // must still stop exactly at the limit.
  const std::string big(200000, 'x');
  // In these rows, finished holds only for exit code 0 within the limit; a nonzero code is still
  // reported (3), and output past max_bytes gives exit_code -1, cut, and exactly the first
  // max_bytes bytes, while output of exactly the limit is not cut.
  const Row rows[] = {
      {"writes and succeeds", "hello", 0, 100, true, 0, false, "hello"},
      {"writes nothing", "", 0, 100, true, 0, false, ""},
      {"fails after writing", "part", 3, 100, false, 3, false, "part"},
      {"exactly the limit", "12345", 0, 5, true, 0, false, "12345"},
      {"more than the limit is cut there", "123456", 0, 5, false, -1, true, "12345"},
      {"far more than the limit, in many pieces", big, 0, 70000, false, -1, true,
       big.substr(0, 70000)},
  };
  for (const Row& row : rows) {
    // The last argument is the time limit, which the hang test below shortens to 200.
    const ChildResult got = RunInChild(Writes(row.written, row.code), row.max_bytes, 10000);
    EXPECT_EQ(got.finished, row.finished) << row.name;
    EXPECT_EQ(got.exit_code, row.exit_code) << row.name;
    EXPECT_EQ(got.cut, row.cut) << row.name;
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), row.read) << row.name;
  }
}

// Set only by the function run through RunInChild: on POSIX that write happens in another process
// and this copy stays 0, while the null backend runs the function here and sees 1.
int touched = 0;

TEST(RunInChildTest, TheChildsChangesStayInTheChildOnlyWhereThereIsOne) {
  // Reset first so that a repeated run of the test does not start from a 1.
  touched = 0;
  const ChildResult got = RunInChild(
      [] {
        touched = 1;
        return 0;
      },
      16, 10000);
  EXPECT_TRUE(got.finished);
  EXPECT_EQ(touched, kPosix ? 0 : 1);
}

TEST(SharedLibraryTest, AMissingLibraryGivesTheReasonWithItsName) {
  std::string error;
  // The error must name both the reason and the library, so a user can tell which load failed.
  EXPECT_EQ(OpenSharedLibrary("libexemusic-no-such-library.so.9", &error), nullptr);
  EXPECT_NE(error.find("cannot load"), std::string::npos) << error;
  EXPECT_NE(error.find("libexemusic-no-such-library.so.9"), std::string::npos) << error;
}

TEST(ClockTest, SleepsAtLeastTheTimeAskedAndNotForNothing) {
  const auto start = std::chrono::steady_clock::now();
  // Zero and negative waits must simply return; only the total is measured, and it is bounded from
  // below.
  SleepMilliseconds(0);
  SleepMilliseconds(-5);
  SleepMilliseconds(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(KeysTest, NoTerminalMeansNoKeyPresses) {
  // Under ctest standard input is not a terminal; the null backend never has one.
  if (StdinIsTerminal()) GTEST_SKIP() << "standard input is a terminal";
  // A keys object exists even without a terminal; only the null backend is also checked to report
  // no escape press.
  const auto keys = OpenTerminalKeys();
  ASSERT_NE(keys, nullptr);
  if (!kPosix) {
    EXPECT_FALSE(keys->escape_pressed());
  }
}

#if EXM_TEST_BACKEND_POSIX

TEST(PosixProcessTest, AChildThatHangsOrCrashesCostsItsOutputOnly) {
  // The child writes one byte, then sleeps far past the 200 limit: the result is not finished and
  // not cut, yet keeps the "a" written before it was stopped.
  const ChildResult hung = RunInChild(
      [] {
        WriteToParent("a", 1);
        SleepMilliseconds(20000);
        return 0;
      },
      16, 200);
  EXPECT_FALSE(hung.finished);
  EXPECT_FALSE(hung.cut);
  EXPECT_EQ(std::string(hung.bytes.begin(), hung.bytes.end()), "a");

  const ChildResult crashed = RunInChild(
      []() -> int {
        WriteToParent("b", 1);
        // An abort is reported like cut output, with exit_code -1, so a caller cannot mistake a
        // crash for a chosen exit code.
        std::abort();
      },
      16, 10000);
  EXPECT_FALSE(crashed.finished);
  EXPECT_EQ(crashed.exit_code, -1);
}

TEST(PosixProcessTest, TheProgramFileIsThisTestProgram) {
  const std::string path = RunningProgramPath();
  EXPECT_TRUE(path.starts_with('/')) << path;
  EXPECT_TRUE(path.ends_with("/platform_services_tests")) << path;
  // A running process has used some memory, so zero here would mean the query failed.
  EXPECT_GT(PeakMemoryBytes(), 0);
  EXPECT_FALSE(RunningProgramFile().empty());
  // The folder is the path up to its last separator, which it keeps.
  EXPECT_EQ(RunningProgramFolder() + "platform_services_tests", path);
}

TEST(PosixSharedLibraryTest, OpensALibraryAndFindsItsFunctions) {
  std::string error;
  void* c = OpenSharedLibrary("libc.so.6", &error);
  ASSERT_NE(c, nullptr) << error;
  size_t (*length)(const char*) = nullptr;
  // The library's name is passed only for the message; the found symbol is stored into a typed
  // function pointer.
  ASSERT_TRUE(ResolveFunction(c, "libc.so.6", "strlen", &length, &error)) << error;
  EXPECT_EQ(length("four"), 4u);
  EXPECT_FALSE(ResolveFunction(c, "libc.so.6", "exm_no_such_function", &length, &error));
  // On a missing symbol the message follows the load-failure form: "cannot load LIB: FN is
  // missing".
  EXPECT_EQ(error, "cannot load libc.so.6: exm_no_such_function is missing");
}

TEST(PosixFileWatchTest, TheSystemGivesNotifications) {
  std::string error;
  EXPECT_NE(OpenFileWatch(&error), nullptr) << error;
}

#else

// The null backend must answer every service with absence: a null handle with a nonempty reason,
// no terminals, empty paths and zero peak memory.
TEST(NullBackendTest, EveryServiceIsAbsentWithItsReason) {
  std::string error;
  EXPECT_EQ(OpenFileWatch(&error), nullptr);
  EXPECT_FALSE(error.empty());
  // Cleared so the next check sees only the reason OpenSharedLibrary gives.
  error.clear();
  EXPECT_EQ(OpenSharedLibrary("libc.so.6", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(StdinIsTerminal() || StdoutIsTerminal() || StderrIsTerminal());
  EXPECT_EQ(RunningProgramPath(), "");
  EXPECT_EQ(RunningProgramFolder(), "");
  EXPECT_EQ(PeakMemoryBytes(), 0);
}

#endif

}  // namespace
}  // namespace exm
