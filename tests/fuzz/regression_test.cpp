// Every input the fuzzers found a fault with (tests/fuzz/regressions/TARGET/)
// and every seed of their corpus (tests/fuzz/seeds/TARGET/) goes through its
// target once more: read or rejected with a message, no crash, no report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_targets.h"

namespace exm::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SavedInputs : public testing::TestWithParam<const char*> {};

TEST_P(SavedInputs, AreReadOrRejected) {
  const Target target = TargetNamed(GetParam());
  ASSERT_NE(target, nullptr);
  int inputs = 0;
  for (const char* folder : {"regressions", "seeds"}) {
    const fs::path dir = fs::path(EXM_FUZZ_DIR) / folder / GetParam();
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(target(Bytes(entry.path())), "") << entry.path();
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0) << "no saved inputs for " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Targets, SavedInputs,
                         testing::Values("song_file", "song_text", "midi", "dls", "soundfont"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace exm::fuzz
