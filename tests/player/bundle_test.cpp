// The bundle trailer: a round trip of every section, the mark of the program
// image, and the refusal of every truncation and every flipped bit.
#include "player/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace exm {
namespace {

using Bytes = std::vector<uint8_t>;

// A stand-in for the player-only program: some code, the mark, more code.
Bytes ProgramImage() {
  // 524 bytes of filler with the mark at 300; the eight bytes from 316 start at zero and are where
  // PrepareBundleImage records the image size, low byte first (524 gives 0x0C at 316 and 0x02 at
  // 317).
  Bytes image(524, 0xC3);
  std::copy(kBundleMarkMagic.begin(), kBundleMarkMagic.end(), image.begin() + 300);
  std::fill(image.begin() + 316, image.begin() + 324, 0);
  return image;
}

Bundle SampleBundle() {
  Bundle bundle;
  // The first wave has three samples doubled into seven frames, the second records a rate with
  // zero frames and an empty name, the third carries converted frames only.
  bundle.song = {'E', 'X', 'M', '1', 1, 2, 3, 4, 5};
  bundle.with_waves = true;
  bundle.waves.push_back({3, BundledWaveEncoding::kDoubled, 0, 7, "Snare", {1, -2, 32767}});
  bundle.waves.push_back({400, BundledWaveEncoding::kResampled, 22050, 0, "", {-32768, 5}});
  // Converted frames travel as their bit patterns: a negative zero, a third, a
  // value below the smallest normal.
  bundle.waves.push_back(
      {7, BundledWaveEncoding::kConverted, 0, 4, "Pad", {}, {-0.0, 1.0 / 3, -1.0, 1e-310}});
  // The second line has no samples, so an empty sample list must still round-trip and be found by
  // its text.
  bundle.lines.push_back({"<emph>Hello</emph>", {10, 20, -30}});
  bundle.lines.push_back({"silent", {}});
  return bundle;
}

// The program file a bundle of `bundle` makes, and where its trailer starts.
Bytes BundledProgram(const Bundle& bundle, uint64_t* offset) {
  Bytes program = ProgramImage();
  // Success is an empty optional; any message would mean the image has no usable mark.
  EXPECT_EQ(PrepareBundleImage(&program), std::nullopt);
  *offset = program.size();
  // The trailer follows the image directly, so its offset equals the image size recorded in the
  // mark.
  const Bytes trailer = WriteBundleTrailer(bundle);
  program.insert(program.end(), trailer.begin(), trailer.end());
  return program;
}

// Converted frames are compared as bit patterns because plain double equality would treat -0.0 and
// 0.0 as equal.
void ExpectSame(const Bundle& a, const Bundle& b) {
  EXPECT_EQ(a.song, b.song);
  EXPECT_EQ(a.with_waves, b.with_waves);
  ASSERT_EQ(a.waves.size(), b.waves.size());
  for (size_t k = 0; k < a.waves.size(); ++k) {
    EXPECT_EQ(a.waves[k].index, b.waves[k].index) << k;
    EXPECT_EQ(a.waves[k].encoding, b.waves[k].encoding) << k;
    EXPECT_EQ(a.waves[k].rate, b.waves[k].rate) << k;
    EXPECT_EQ(a.waves[k].frames, b.waves[k].frames) << k;
    EXPECT_EQ(a.waves[k].name, b.waves[k].name) << k;
    EXPECT_EQ(a.waves[k].samples, b.waves[k].samples) << k;
    ASSERT_EQ(a.waves[k].converted.size(), b.waves[k].converted.size()) << k;
    for (size_t m = 0; m < a.waves[k].converted.size(); ++m) {
      EXPECT_EQ(std::bit_cast<uint64_t>(a.waves[k].converted[m]),
                std::bit_cast<uint64_t>(b.waves[k].converted[m]))
          << k << " " << m;
    }
  }
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (size_t k = 0; k < a.lines.size(); ++k) {
    EXPECT_EQ(a.lines[k].text, b.lines[k].text) << k;
    EXPECT_EQ(a.lines[k].samples, b.lines[k].samples) << k;
  }
}

TEST(BundleTrailer, Crc32IsTheCommonOne) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for "123456789", and the checksum of no bytes is
  // 0.
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(BundleTrailer, ReadsBackWhatWasWritten) {
  for (const bool with_waves : {false, true}) {
    // Without waves the bundle is empty apart from a short song, so both the smallest trailer and
    // the full one are read back.
    Bundle bundle = with_waves ? SampleBundle() : Bundle{};
    if (!with_waves) bundle.song = {'E', 'X', 'M', '1', 9};
    uint64_t offset = 0;
    const Bytes program = BundledProgram(bundle, &offset);
    Bundle read;
    ASSERT_EQ(ReadBundleTrailer(program, offset, &read), std::nullopt) << with_waves;
    ExpectSame(read, bundle);
  }
}

TEST(BundleTrailer, RefusesEveryTruncation) {
  uint64_t offset = 0;
  const Bytes program = BundledProgram(SampleBundle(), &offset);
  // Every prefix, from nothing up to one byte short, including those that end inside the image,
  // must be refused as truncated rather than read.
  for (size_t size = 0; size < program.size(); ++size) {
    Bundle read;
    const auto why = ReadBundleTrailer(std::span(program).first(size), offset, &read);
    ASSERT_TRUE(why.has_value()) << size;
    EXPECT_NE(why->find("truncated"), std::string::npos) << size << ": " << *why;
  }
}

TEST(BundleTrailer, RefusesEveryFlippedBitAndAnythingAppended) {
  uint64_t offset = 0;
  const Bytes program = BundledProgram(SampleBundle(), &offset);
  // All eight bits of every trailer byte are flipped one at a time; the image before the offset is
  // left alone since it is the player's code.
  for (size_t at = offset; at < program.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = program;
      damaged[at] ^= static_cast<uint8_t>(1 << bit);
      Bundle read;
      ASSERT_TRUE(ReadBundleTrailer(damaged, offset, &read).has_value()) << at << " bit " << bit;
    }
  }
  // One extra byte is enough to be refused, so nothing may follow the trailer.
  Bytes longer = program;
  longer.push_back(0);
  Bundle read;
  EXPECT_TRUE(ReadBundleTrailer(longer, offset, &read).has_value());
  // A mark pointing elsewhere finds no trailer of the right length.
  EXPECT_TRUE(ReadBundleTrailer(program, offset - 1, &read).has_value());
  EXPECT_TRUE(ReadBundleTrailer(program, offset + 1, &read).has_value());
}

// Sections that pass the checksum but break the format: a writer's fault, not
// the disk's, refused all the same.
TEST(BundleTrailer, RefusesMalformedSections) {
  struct Row {
    const char* name;
    Bundle bundle;
    const char* reason_part;
  };
  Bundle two_waves = SampleBundle();
  // Two waves with the same bank index.
  two_waves.waves[1].index = two_waves.waves[0].index;
  Bundle bad_frames = SampleBundle();
  bad_frames.waves[0].frames = 8;  // three samples fill six or seven frames
  Bundle bad_converted = SampleBundle();
  bad_converted.waves[2].frames = 5;  // four frames written
  Bundle bad_encoding = SampleBundle();
  // 9 names no encoding the reader knows.
  bad_encoding.waves[0].encoding = static_cast<BundledWaveEncoding>(9);
  Bundle short_frames = SampleBundle();
  short_frames.waves[2].samples = {1};  // two bytes before the 8-byte frames
  const Row rows[] = {
      {"a wave twice", two_waves, "twice"},
      {"converted frames cut short", short_frames, "frames cut short"},
      {"frames that samples cannot fill", bad_frames, "frames for"},
      {"converted frames of another count", bad_converted, "5 frames in 32 bytes"},
      {"an unknown encoding", bad_encoding, "encoding"},
  };
  // Each bundle is written by the normal writer, so its checksum is right and only the format
  // checks can refuse it.
  for (const Row& row : rows) {
    uint64_t offset = 0;
    const Bytes program = BundledProgram(row.bundle, &offset);
    Bundle read;
    const auto why = ReadBundleTrailer(program, offset, &read);
    ASSERT_TRUE(why.has_value()) << row.name;
    EXPECT_NE(why->find(row.reason_part), std::string::npos) << row.name << ": " << *why;
  }
}

// A doubled sample s becomes the frame s / 32768, so 32767 gives a frame just below 1.0, and the
// seventh frame past the six doubled samples is 0.
TEST(BundledWaves, FramesAsTheBankWouldHoldThem) {
  const Bundle bundle = SampleBundle();
  struct Row {
    const BundledWave& wave;
    std::vector<double> frames;
  };
  const Row rows[] = {
      // Each sample twice; the odd seventh frame has no sample.
      {bundle.waves[0],
       {1 / 32768.0, 1 / 32768.0, -2 / 32768.0, -2 / 32768.0, 32767 / 32768.0, 32767 / 32768.0, 0}},
      {bundle.waves[1], {}},  // resampled when the program starts, not here
      {bundle.waves[2], {-0.0, 1.0 / 3, -1.0, 1e-310}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wave.name);
    // The resampled wave counts zero frames here, since its frames field is 0.
    ASSERT_EQ(BundledWaveFrameCount(row.wave), row.frames.size());
    for (uint32_t m = 0; m < row.frames.size(); ++m) {
      EXPECT_EQ(std::bit_cast<uint64_t>(BundledWaveFrame(row.wave, m)),
                std::bit_cast<uint64_t>(row.frames[m]))
          << "frame " << m;
    }
  }
  // Lines are found by their exact text, markup included: "Hello" alone finds nothing, and
  // "silent" is found though it has no samples.
  ASSERT_NE(bundle.line("silent"), nullptr);
  EXPECT_EQ(bundle.line("<emph>Hello</emph>")->samples, (std::vector<int16_t>{10, 20, -30}));
  EXPECT_EQ(bundle.line("Hello"), nullptr);
}

TEST(BundleImage, SetsTheMarkAndReplacesAnEarlierTrailer) {
  Bytes program = ProgramImage();
  const size_t image_size = program.size();
  // Preparing keeps the size and writes it into the mark's slot, as the checks of bytes 316 and
  // 317 show.
  ASSERT_EQ(PrepareBundleImage(&program), std::nullopt);
  ASSERT_EQ(program.size(), image_size);
  EXPECT_EQ(program[316], image_size & 0xFF);
  EXPECT_EQ(program[317], image_size >> 8);

  // A bundle prepared again: the old trailer goes, the mark stays.
  Bytes bundled = program;
  const Bytes trailer = WriteBundleTrailer(SampleBundle());
  bundled.insert(bundled.end(), trailer.begin(), trailer.end());
  // Preparing a bundled program cuts everything past the recorded size, so it returns to exactly
  // the prepared image.
  ASSERT_EQ(PrepareBundleImage(&bundled), std::nullopt);
  EXPECT_EQ(bundled, program);
}

TEST(BundleImage, RefusesAProgramWithoutOneMark) {
  // Three refusals: 1000 zero bytes hold no mark, two images joined hold it twice, and 0xFFFF in
  // the size slot records 65535 bytes, more than the 524 the file has.
  Bytes none(1000, 0);
  EXPECT_NE(PrepareBundleImage(&none)->find("no bundle mark"), std::string::npos);
  Bytes twice = ProgramImage();
  const Bytes again = ProgramImage();
  twice.insert(twice.end(), again.begin(), again.end());
  EXPECT_NE(PrepareBundleImage(&twice)->find("twice"), std::string::npos);
  Bytes outside = ProgramImage();
  outside[316] = 0xFF;
  outside[317] = 0xFF;
  EXPECT_NE(PrepareBundleImage(&outside)->find("outside"), std::string::npos);
}

}  // namespace
}  // namespace exm
