// The walk-through in docs/authoring.md: after each step, the blocks of song
// text so far form a song that compiles and that the engine accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/song_builder.h"

namespace exm {
namespace {

std::vector<std::string> SongBlocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  const std::string open = "```exms\n";
  for (size_t at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
    at += open.size();
    const size_t end = markdown.find("```", at);
    if (end == std::string::npos) break;
    blocks.push_back(markdown.substr(at, end - at));
    at = end + 3;
  }
  return blocks;
}

TEST(AuthoringDocTest, EveryStepOfTheWalkThroughCompiles) {
  std::ifstream in(std::string(EXM_SOURCE_DIR) + "/docs/authoring.md");
  const std::string markdown{std::istreambuf_iterator<char>(in), {}};
  const std::vector<std::string> blocks = SongBlocks(markdown);
  ASSERT_GE(blocks.size(), 6u);
  std::string song;
  for (size_t k = 0; k < blocks.size(); ++k) {
    song += blocks[k] + "\n";
    SCOPED_TRACE("after block " + std::to_string(k + 1));
    const Song compiled = test::CompileSongText(song);
    EXPECT_EQ(compiled.total_samples(), 30 * 44100);
  }
}

}  // namespace
}  // namespace exm
