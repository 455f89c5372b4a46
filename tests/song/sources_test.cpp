// The song sources of the repository: the embedded song is the compiled
// Quenvale text, the guide's example song compiles as printed, and every node
// kind is in the every-kind song and in the guide's kind tables.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "engine/opcode_table.h"
#include "song/embedded_song.h"
#include "song_format/decompiler.h"
#include "tests/song/song_texts.h"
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

// A kind's facts live in its description; the every-kind song and the guide
// must follow when a kind joins the table.
TEST(SourcesTest, EveryKindIsInTheEveryKindSongAndTheGuide) {
  InitOpcodeTable();
  const Song song = CompileSongTextUnchecked(kEveryKindSong);
  std::vector<songfmt::NodeSpan> nodes;
  std::string error;
  ASSERT_TRUE(songfmt::WalkNodeArea(song, &nodes, &error)) << error;
  std::set<int> used;
  for (const songfmt::NodeSpan& n : nodes) used.insert(n.opcode);
  const std::string guide = read_source("docs/song-format.md");
  int described = 0;
  for (int op = 0; op < kOpcodeCount; ++op) {
    const KindInfo& kind = OpcodeTable[op];
    // Constants are written as numbers and live in the pools.
    if (kind.desc == nullptr || op == op::kConstant) continue;
    ++described;
    EXPECT_TRUE(used.count(op)) << kind.name << " is not in the every-kind song";
    EXPECT_NE(guide.find(std::string("`") + kind.name + "`"), std::string::npos)
        << kind.name << " is not in docs/song-format.md";
  }
  EXPECT_GE(described, 30) << "the opcode table is not filled";
}

}  // namespace
}  // namespace exm::test
