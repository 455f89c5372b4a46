// The compiler's layout: fixed positions, constant pools, stream block order
// and delta coding.
#include <gtest/gtest.h>

#include "engine/opcode_table.h"
#include "song_format/event_image.h"
#include "tests/support/song_builder.h"

namespace exm::test {
namespace {

uint32_t float_word_pair(const Song& s, uint32_t w) {
  return s.graph[w] | (static_cast<uint32_t>(s.graph[w + 1]) << 16);
}

TEST(LayoutTest, FixedPositionsAndInstruments) {
  const Song s = CompileSongTextUnchecked(R"(
    instrument pad {
      env = Envelope(0, 0, 1, 0, 1)
      out = VoiceRoot(UnisonOscillator(0, 0, 0, 0, 0, 1) follow_pitch, env, IsActive(env))
    }
    channel 5 {
      low = VoiceManager(pad, 0, 0, 0) keys=0..59
      high = VoiceManager(pad, 0, 0, 0) keys=60..127
      ChannelRoot(ChannelInstruments(low, high), 0.5)
    }
    channel 0 {
      solo = VoiceManager(pad, 0, 0, 0)
      ChannelRoot(Mul(ChannelInstruments(solo), 2), 1)
    }
    root = MasterOut(Sum(ch0, ch5), 1)
  )");
  const NodeWord root{s.graph[0]};
  EXPECT_EQ(root.opcode(), op::kMasterOut);
  EXPECT_EQ(root.input_count(), 2);
  EXPECT_TRUE(root.is_global());
  for (uint32_t ch = 0; ch < 16; ++ch) {
    const NodeWord w{s.graph[3 + 3 * ch]};
    EXPECT_EQ(w.opcode(), op::kChannelRoot) << "channel " << ch;
    EXPECT_EQ(w.input_count(), 2) << "channel " << ch;
    EXPECT_TRUE(w.is_global());
  }
  // ChannelInstruments back to back from word 51; walk them as the sequencer does.
  uint32_t w = 51;
  std::vector<std::vector<uint16_t>> managers;
  for (int ch = 0; ch < 16; ++ch) {
    const NodeWord word{s.graph[w]};
    ASSERT_EQ(word.opcode(), op::kChannelInstruments) << "channel " << ch;
    managers.emplace_back(s.graph.begin() + w + 1, s.graph.begin() + w + 1 + word.input_count());
    w += 1 + word.input_count();
  }
  ASSERT_EQ(managers[0].size(), 1u);
  ASSERT_EQ(managers[5].size(), 2u);
  for (int ch : {1, 2, 15}) EXPECT_TRUE(managers[ch].empty());
  const uint16_t high = managers[5][1];
  EXPECT_EQ(NodeWord{s.graph[high]}.opcode(), op::kVoiceManager);
  EXPECT_EQ(s.graph[high + 5], 60 | (127 << 8));  // key range, low word of the parameter
  // The manager's input 0 is the instrument's VoiceRoot, a per-voice word.
  const NodeWord voice_root{s.graph[s.graph[high + 1]]};
  EXPECT_EQ(voice_root.opcode(), op::kVoiceRoot);
  EXPECT_FALSE(voice_root.is_global());
  // Channel 5's ChannelRoot reads its ChannelInstruments directly.
  EXPECT_EQ(NodeWord{s.graph[s.graph[3 + 3 * 5 + 1]]}.opcode(), op::kChannelInstruments);
}

TEST(LayoutTest, ConstantsArePooledByBitsDeclaredFirstThenInOrderOfUse) {
  const Song s = CompileSongTextUnchecked(R"(
    const half = 0.5
    root = MasterOut(Add(0.25, Pan(0.5, (0.5, 0.5))), half)
    extra = Mul(Mul((0.5, 0.5), 0.1), Add(-0.0, 0))
  )");
  std::vector<uint32_t> mono, stereo;
  for (uint32_t w = s.first_constant_word; w < s.first_stereo_word; w += 2)
    mono.push_back(float_word_pair(s, w));
  for (uint32_t w = s.first_stereo_word; w < s.end_word; w += 2)
    stereo.push_back(float_word_pair(s, w));
  // 0.5 (declared), 1.0 (ChannelRoot gains), 0.25, 0.1 as float32, -0.0, +0.0.
  EXPECT_EQ(mono, (std::vector<uint32_t>{0x3F000000, 0x3F800000, 0x3E800000, 0x3DCCCCCD, 0x80000000,
                                         0x00000000}));
  EXPECT_EQ(stereo, (std::vector<uint32_t>{0x3F000000, 0x3F000000}));
  // Both uses of 0.5 and the declared name point at the first pool entry.
  EXPECT_EQ(s.graph[2], s.first_constant_word);
}

TEST(LayoutTest, StreamBlocksInSequencerOrderAndDeltaCoded) {
  const Song s = CompileSongTextUnchecked(R"(
    tempo 120
    length 640
    pattern p step=1/4 { c4 cc7=100 d4:80 }
    play 2 p at 0
  )");
  // At 120 beats per minute a step of 1/4 beat is 86.13 blocks of 64 frames.
  std::vector<uint8_t> decoded;
  auto header = [&](uint32_t h) {
    for (int k = 0; k < 4; ++k) decoded.push_back(static_cast<uint8_t>(h >> (8 * k)));
  };
  for (uint32_t ch = 0; ch < 16; ++ch) {
    if (ch == 2) {
      decoded.insert(decoded.end(), {0x02, 0x00, 0x00, 0x20, 0x56, 0x02, 0x00, 0x01, 0x00, 0x00,
                                     0x3C, 0x3E});  // note-offs at 86 and 258
      decoded.insert(decoded.end(), {0x02, 0x00, 0x00, 0x21, 0x00, 0xAC, 0x00, 0x00, 0x00, 0x00,
                                     0x3C, 0x3E, 0x64, 0x50});  // note-ons at 0 and 172
      decoded.insert(decoded.end(), {0x01, 0x00, 0x07, 0x23, 0x56, 0x00, 0x00, 0x64});
      continue;
    }
    header(ch << 28);
    header(ch << 28 | 1u << 24);
  }
  ASSERT_EQ(s.events.size(), 16u + decoded.size() + 4u);
  const std::vector<uint8_t> head(s.events.begin(), s.events.begin() + 16);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x00, 0x00, 0xF0, 0x42, 0x80, 0x02, 0x00, 0x00, 0x40, 0x00,
                                        0x00, 0x00, 154, 0x00, 0x00, 0x00}));
  // Coded bytes of channel 2's blocks, each the difference to the byte before.
  const std::vector<uint8_t> coded(s.events.begin() + 32, s.events.begin() + 32 + 34);
  EXPECT_EQ(coded, (std::vector<uint8_t>{0xF1, 0xFE, 0x00, 0x20, 0x36, 0xAC, 0xFE, 0x01, 0xFF,
                                         0x00, 0x3C, 0x02, 0xC4, 0xFE, 0x00, 0x21, 0xDF, 0xAC,
                                         0x54, 0x00, 0x00, 0x00, 0x3C, 0x02, 0x26, 0xEC, 0xB1,
                                         0xFF, 0x07, 0x1C, 0x33, 0xAA, 0x00, 0x64}));
  std::vector<uint8_t> streams(s.events.begin() + 16, s.events.end() - 4);
  DeltaDecode(streams);
  EXPECT_EQ(streams, decoded);
  EXPECT_EQ(std::vector<uint8_t>(s.events.end() - 4, s.events.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(LayoutTest, NoteOffNeverSharesItsNoteOnsBlock) {
  // A note of 1/1024 beat at 120 beats per minute lasts a third of a block. Its
  // note-off would round onto the note-on's block, where note-offs are
  // dispatched first, so it moves one block later.
  const Song s = CompileSongTextUnchecked(R"(
    tempo 120
    pattern p step=1/1024 { c4 }
    play 0 p at 0
  )");
  const auto blocks = songfmt::ReadStreamBlocks(s);
  ASSERT_GE(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].events.size(), 1u);
  ASSERT_EQ(blocks[1].events.size(), 1u);
  EXPECT_EQ(blocks[1].events[0].time, 0u);
  EXPECT_EQ(blocks[0].events[0].time, 1u);
}

}  // namespace
}  // namespace exm::test
