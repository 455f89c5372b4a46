// The embedded song, Quenvale: it compiles and loads, every node kind plays a
// part in it, every channel carries notes, and its opening renders to the
// bytes recorded here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <vector>

#include "engine/opcode_table.h"
#include "engine/sample_bank.h"
#include "platform/loudness.h"
#include "platform/sound_bank.h"
#include "platform/speech.h"
#include "song_format/decompiler.h"
#include "song_format/event_image.h"
#include "tests/support/render.h"

namespace exm {
namespace {

constexpr const char* kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// FNV-1a of the first ten seconds' float samples, rendered with that bank.
constexpr uint64_t kOpeningHash = 0xe455027ac949f0ea;

const Song& Quenvale() {
  static const Song song = test::CompileSongFile(EXM_SOURCE_DIR "/song/quenvale.exms");
  return song;
}

// Renders the first `frames` frames with the bank the song names and the
// speech synthesizer, as the program plays it, on up to `threads` threads;
// without `convert_ahead` the render threads convert each wave of the bank
// when they first play it.
std::vector<float> Render(int32_t frames, int threads = 1, bool convert_ahead = true) {
  SampleSources sources;
  sources.load_bank = MakeBankLoader(std::nullopt);
  sources.speak = SpeakMarkup;
  sources.choose_speech = [](const Song& song) {
    SetSpeechChoice(std::nullopt, song.meta("speech"));
  };
  sources.convert_ahead = convert_ahead;
  SetSampleSources(std::move(sources));
  std::vector<float> out = test::RenderSong(Quenvale(), frames, threads);
  SetSampleSources({});
  return out;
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
    if (b.type() == kStreamNoteOn) note_ons[b.channel()] += b.events.size();
  }
  for (int ch = 0; ch < 16; ++ch) EXPECT_GT(note_ons[ch], 0u) << "channel " << ch;
  EXPECT_GT(events, 10000u);
}

TEST(Quenvale, FirstTenSecondsSoundAsRecorded) {
  if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "the sound bank " << kBank << " is missing";
  constexpr int32_t kFrames = 441000;
  const std::vector<float> out = Render(kFrames);
  const uint64_t hash = test::Fnv1a(out);
  EXPECT_EQ(hash, kOpeningHash) << std::hex << "rendered hash 0x" << hash;
}

// Most of the song renders in parallel (the channel sets are in the parallel
// render's tests), and to the same bytes.
TEST(Quenvale, FirstTenSecondsSoundTheSameOnTwoThreads) {
  if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "the sound bank " << kBank << " is missing";
  const std::vector<float> out = Render(441000, 2);
  const uint64_t hash = test::Fnv1a(out);
  EXPECT_EQ(hash, kOpeningHash) << std::hex << "rendered hash 0x" << hash;
}

// The waves of the bank are the same whoever converts them, and whenever.
TEST(Quenvale, FirstTenSecondsSoundTheSameWithWavesConvertedWhenFirstPlayed) {
  if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "the sound bank " << kBank << " is missing";
  const std::vector<float> out = Render(441000, 2, false);
  const uint64_t hash = test::Fnv1a(out);
  EXPECT_EQ(hash, kOpeningHash) << std::hex << "rendered hash 0x" << hash;
}

// The mix as a listener's player measures it: loud but not crushed, no overs,
// no offset, nothing that is not a number.
TEST(Quenvale, MixMeetsItsFigures) {
  if (!std::filesystem::exists(kBank)) GTEST_SKIP() << "the sound bank " << kBank << " is missing";
  const int32_t frames = Quenvale().total_samples();
  // On two threads, as the program renders it.
  const std::vector<float> out = Render(frames, 2);
  const LoudnessReport r = MeasureLoudness(out.data(), frames);
  EXPECT_EQ(r.non_finite, 0);
  EXPECT_GE(r.integrated_lufs, -14.0);
  EXPECT_LE(r.integrated_lufs, -9.0);
  EXPECT_LE(20 * std::log10(r.true_peak), -1.0);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_LE(r.sample_peak[ch], 1.0);
    EXPECT_LT(std::fabs(r.dc_offset[ch]), 0.001);
  }
  // Wide, yet safe in mono: the side carries energy, and the mid keeps most of it.
  double mid = 0, side = 0;
  for (size_t k = 0; k < out.size(); k += 2) {
    const double m = 0.5 * (out[k] + out[k + 1]), s = 0.5 * (out[k] - out[k + 1]);
    mid += m * m;
    side += s * s;
  }
  EXPECT_GT(side, 0.01 * mid);
  EXPECT_LT(side, 0.5 * mid);

  // Folded to mono, every section keeps its body: the mid's energy stays within
  // 2.2 dB of the mean energy of the two channels (a pair of unrelated channels
  // would lose 3 dB, a part in opposite phase would vanish).
  struct Section {
    const char* name;
    int first_bar, end_bar;
  };
  constexpr Section kSections[] = {
      {"intro", 1, 17},    {"theme A", 17, 49},       {"breakdown", 49, 65}, {"drop", 65, 97},
      {"bridge", 97, 113}, {"final theme", 113, 129}, {"outro", 129, 137}};
  // 138 beats a minute in 4/4: a bar is 44100 * 240 / 138 frames.
  const auto bar_start = [](int bar) {
    return static_cast<size_t>(int64_t{bar - 1} * 44100 * 240 / 138);
  };
  for (const Section& s : kSections) {
    double mid_energy = 0, channel_energy = 0;
    const size_t end = std::min(bar_start(s.end_bar), static_cast<size_t>(frames));
    for (size_t f = bar_start(s.first_bar); f < end; ++f) {
      const double l = out[2 * f], r = out[2 * f + 1], m = 0.5 * (l + r);
      mid_energy += m * m;
      channel_energy += 0.5 * (l * l + r * r);
    }
    ASSERT_GT(channel_energy, 0) << s.name << " is silent";
    const double mono_db = 10 * std::log10(mid_energy / channel_energy);
    EXPECT_GT(mono_db, -2.2) << s.name << " loses " << -mono_db << " dB in mono";
  }
}

}  // namespace
}  // namespace exm
