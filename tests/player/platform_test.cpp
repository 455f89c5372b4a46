// The real platform's pure parts and its file writing, on a scratch folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/keys.h"

namespace exm {
namespace {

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

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exm_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  bool WriteText(const std::string& path, const std::string& a, const std::string& b,
                 std::string* error) const {
    const std::span<const uint8_t> pieces[] = {
        {reinterpret_cast<const uint8_t*>(a.data()), a.size()},
        {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
    return WriteFileReplacing(path, pieces, error);
  }

  std::string dir_;
};

TEST_F(FilesTest, WritesThePiecesAndReplacesAnExistingFile) {
  Write("out.wav", "old content that is longer");
  std::string error;
  ASSERT_TRUE(WriteText(Path("out.wav"), "new ", "content", &error)) << error;
  EXPECT_EQ(Read("out.wav"), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"}) << "no temporary file is left";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadWholeFile(Path("out.wav"), &bytes, &error)) << error;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new content");
}

TEST_F(FilesTest, FailuresNameTheSystemsReason) {
  std::string error;
  EXPECT_FALSE(WriteText(Path("missing/out.wav"), "a", "b", &error));
  EXPECT_EQ(error, "No such file or directory");
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(ReadWholeFile(Path("missing.exm"), &bytes, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(ReadWholeFile(dir_, &bytes, &error));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_FALSE(ReadWholeFile("/dev/zero", &bytes, &error, 1 << 20));
  EXPECT_EQ(error, "File too large");
}

TEST_F(FilesTest, AWriteThatFailsMidwayLeavesTheOldFileUntouched) {
  Write("out.wav", "the old file");
  // A file size limit makes write(2) fail with EFBIG part way through.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool written = WriteText(Path("out.wav"), "new", " and longer content", &error);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(Read("out.wav"), "the old file");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.wav"}) << "the temporary file is removed";
}

}  // namespace
}  // namespace exm
