// A private folder for a test's files, removed with everything in it when the
// test ends. Each folder has a unique name, so test programs that run at the
// same time (ctest -j, two checkouts) never share files.
//
//   class MyTest : public ::testing::Test, protected exm::test::TempFolder {};
//   TEST_F(MyTest, ...) { Save("in.exms", text); ... Load("out.wav") ... }
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace exm::test {

// What a command line left: its exit code (-1 when killed) and its output.
struct ShellResult {
  int code;
  std::string out, err;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "exm_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a test folder: " + std::string(std::strerror(errno)));
    }
    dir_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The whole file, or "" when it cannot be read.
  std::string Load(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void Save(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Runs a shell line in the folder with no input; its output goes through the
  // files stdout.txt and stderr.txt there.
  ShellResult Shell(const std::string& line) const {
    const std::string command =
        "cd " + dir_ + " && (" + line + ") >stdout.txt 2>stderr.txt </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Load("stdout.txt"), Load("stderr.txt")};
  }

 private:
  std::string dir_;
};

}  // namespace exm::test
