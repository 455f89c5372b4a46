/*
 * Checks the 44-byte header WavHeader builds: once byte for byte for one song length, and once by
 * reading back only the two little-endian size fields for several frame counts.
 */
#include "player/wav.h"

#include <gtest/gtest.h>

namespace exm {
namespace {

TEST(WavHeaderTest, BytesForTheEmbeddedSongLength) {
  const std::array<uint8_t, 44> expected = {
      'R',  'I',  'F',  'F', 0x6C, 0xDD, 0x05, 0x05,               // 84270444
      'W',  'A',  'V',  'E', 'f',  'm',  't',  ' ',  16, 0, 0, 0,  // format chunk size
      3,    0,                                                     // IEEE float
      2,    0,                                                     // channels
      0x44, 0xAC, 0,    0,                                         // 44100
      0x20, 0x62, 0x05, 0,                                         // 352800
      8,    0,    32,   0,                                         // block align, bits
      'd',  'a',  't',  'a', 0x48, 0xDD, 0x05, 0x05,               // 84270408
  };
  // Each stereo float frame is 8 bytes, so 10533801 frames give a data size of 84270408, and
  // adding 36 gives the RIFF size of 84270444.
  EXPECT_EQ(WavHeader(10533801), expected);
}

TEST(WavHeaderTest, SizesFollowTheFrameCount) {
  struct Row {
    const char* name;
    int64_t frames;
    uint32_t riff_size, data_size;
  };
  // In every row the data size is 8 × frames and the RIFF size is 36 more; for kMaxWavFrames that
  // sum, 0xFFFFFFFC, still fits in 32 bits.
  const Row rows[] = {
      {"empty", 0, 36, 0},
      {"one frame", 1, 44, 8},
      {"largest", kMaxWavFrames, 0xFFFFFFFC, 0xFFFFFFD8},
  };
  for (const Row& row : rows) {
    const auto h = WavHeader(row.frames);
    auto get32 = [&](int at) {
      // The top byte is widened to uint32_t first, because a byte of 0x80 or more shifted left by
      // 24 as an int would overflow.
      return h[at] | (h[at + 1] << 8) | (h[at + 2] << 16) | (uint32_t{h[at + 3]} << 24);
    };
    EXPECT_EQ(get32(4), row.riff_size) << row.name;
    EXPECT_EQ(get32(40), row.data_size) << row.name;
  }
}

}  // namespace
}  // namespace exm
