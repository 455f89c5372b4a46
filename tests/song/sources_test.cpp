// The song sources of the repository: the embedded song is the compiled
// Quenvale text, and the guide's example song compiles as printed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "song/embedded_song.h"
#include "song_format/decompiler.h"
#include "tests/support/song_builder.h"

namespace exm::test {
namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(EXM_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SourcesTest, EmbeddedSongIsTheCompiledQuenvale) {
  const std::string text = read_source("song/quenvale.exms");
  ASSERT_FALSE(text.empty());
  const Song compiled = CompileSongText(text);
  EXPECT_EQ(WriteSongFile(EmbeddedSong()), WriteSongFile(compiled));
  EXPECT_EQ(EmbeddedSong().total_samples(), 10533801);
  EXPECT_EQ(EmbeddedSong().tempo(), 138.0f);
}

TEST(SourcesTest, GuideExampleCompiles) {
  const std::string guide = read_source("docs/song-format.md");
  const size_t section = guide.find("## A tiny complete song");
  ASSERT_NE(section, std::string::npos);
  const size_t start = guide.find("```\n", section) + 4;
  const size_t end = guide.find("```\n", start);
  const Song song = CompileSongTextUnchecked(guide.substr(start, end - start));
  EXPECT_EQ(song.meta("title"), "Tiny");
  EXPECT_TRUE(songfmt::DecompileSong(song).ok);
}

}  // namespace
}  // namespace exm::test
