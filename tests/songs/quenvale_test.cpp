// The embedded song, Quenvale: it compiles and loads, every node kind plays a
// part in it, every channel carries notes, and its opening renders to the
// bytes recorded here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "song_format/compiler.h"
#include "song_format/decompiler.h"
#include "song_format/event_image.h"

namespace exm {
namespace {

constexpr const char* kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

const Song& Quenvale() {
  static const Song song = [] {
    std::ifstream in(EXM_SOURCE_DIR "/song/quenvale.exms");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    songfmt::CompileOptions options;
    options.file = "quenvale.exms";
    const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
    EXPECT_TRUE(result.ok);
    const auto invalid = songfmt::ValidateCompiled(result, options);
    EXPECT_FALSE(invalid.has_value()) << invalid->message;
    return result.song;
  }();
  return song;
}

uint64_t fnv1a(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325;
  for (size_t k = 0; k < size; ++k) {
    h ^= static_cast<const uint8_t*>(data)[k];
    h *= 0x100000001b3;
  }
  return h;
}

TEST(Quenvale, CompilesWithItsNumbers) {
  const Song& song = Quenvale();
  EXPECT_EQ(song.meta("title"), "Quenvale");
  EXPECT_EQ(song.meta("author"), "Dravo / Kestrelle");
  EXPECT_EQ(song.meta("soundbank"), "TimGM6mb.sf2");
  EXPECT_EQ(song.tempo(), 138.0f);
  EXPECT_EQ(song.total_samples(), 10533801);
  EXPECT_EQ(song.samples_per_block(), 64);
  std::string error;
  Song loaded;
  ASSERT_TRUE(ParseSongFile(WriteSongFile(song), &loaded, &error)) << error;
}

TEST(Quenvale, EveryNodeKindOccursInTheGraph) {
  const Song& song = Quenvale();
  InitOpcodeTable();
  std::vector<songfmt::NodeSpan> nodes;
  std::string error;
  ASSERT_TRUE(songfmt::WalkNodeArea(song, &nodes, &error)) << error;
  std::set<int> used;
  for (const songfmt::NodeSpan& n : nodes) used.insert(n.opcode);
  // Constants live in the pools, not in the node area.
  EXPECT_GT(song.first_stereo_word, song.first_constant_word);
  EXPECT_GT(song.end_word, song.first_stereo_word);
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (OpcodeTable[op].desc == nullptr || op == op::kConstant) continue;
    EXPECT_TRUE(used.count(op)) << OpcodeTable[op].name << " is not used";
  }
}

TEST(Quenvale, EveryChannelPlaysNotes) {
  std::vector<size_t> note_ons(16, 0);
  size_t events = 0;
  for (const songfmt::StreamBlock& b : songfmt::ReadStreamBlocks(Quenvale())) {
    events += b.events.size();
    if (b.type() == songfmt::kStreamNoteOn) note_ons[b.channel()] += b.events.size();
  }
  for (int ch = 0; ch < 16; ++ch) EXPECT_GT(note_ons[ch], 0u) << "channel " << ch;
  EXPECT_GT(events, 10000u);
}

TEST(Quenvale, FirstTenSecondsSoundAsRecorded) {
  if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "the sound bank " << kBank << " is missing";
  Song song = Quenvale();
  constexpr int32_t kFrames = 441000;
  // The same song cut short: the opening is rendered exactly as in the whole song.
  std::memcpy(&song.events[4], &kFrames, sizeof kFrames);
  std::vector<float> out(2 * RenderedFrames(kFrames, song.samples_per_block()));
  StartEngine(song);
  RenderThread(out.data());
  ShutdownEngine();
  const uint64_t hash = fnv1a(out.data(), 2 * sizeof(float) * kFrames);
  EXPECT_EQ(hash, 0u) << std::hex << "rendered hash 0x" << hash;
}

}  // namespace
}  // namespace exm
