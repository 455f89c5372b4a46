// Every format render writes reads back through libsndfile with its length,
// channels and rate, and with each channel's content in its place.
#include "platform/audio_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string_view>

#include "platform/platform.h"
#include "tests/support/temp_folder.h"
#include "tools/audio_output.h"

namespace exm {
namespace {

constexpr int64_t kFrames = 44100 * 3 / 2 + 7;  // not a whole number of codec frames

// Left: a 440 Hz sine at half scale; right: silence.
std::vector<float> LeftSine() {
  std::vector<float> samples(static_cast<size_t>(kFrames) * 2, 0.0f);
  for (int64_t k = 0; k < kFrames; ++k) {
    samples[2 * k] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * k / 44100.0));
  }
  return samples;
}

double Rms(const std::vector<float>& samples, int channel) {
  double sum = 0;
  for (size_t k = static_cast<size_t>(channel); k < samples.size(); k += 2) {
    sum += double{samples[k]} * samples[k];
  }
  return std::sqrt(sum / static_cast<double>(samples.size() / 2));
}

TEST(AudioFileTest, ExtensionsChooseTheFormat) {
  EXPECT_EQ(AudioFileTypeOf("a/b.wav"), AudioFileType::kWav);
  EXPECT_EQ(AudioFileTypeOf("song.FLAC"), AudioFileType::kFlac);
  EXPECT_EQ(AudioFileTypeOf("song.ogg"), AudioFileType::kOgg);
  EXPECT_EQ(AudioFileTypeOf("song.opus"), AudioFileType::kOpus);
  EXPECT_EQ(AudioFileTypeOf("song.mp3"), AudioFileType::kMp3);
  for (const char* path : {"song", "song.aiff", "dir.wav/song", ".mp3x", "song.wav.txt"}) {
    EXPECT_FALSE(AudioFileTypeOf(path)) << path;
  }
}

TEST(AudioFileTest, CompressedFilesReadBackWithTheirLengthChannelsAndContent) {
  const test::TempFolder folder;
  auto platform = MakeSystemPlatform();
  const std::vector<float> samples = LeftSine();
  const double source_rms = Rms(samples, 0);
  struct Row {
    const char* name;
    int rate;
    double rms_tolerance;  // of the left channel, relative
  } rows[] = {
      {"song.flac", 44100, 1e-5},
      {"song.ogg", 44100, 0.05},
      {"song.opus", 48000, 0.05},
      {"song.mp3", 44100, 0.05},
  };
  for (const Row& row : rows) {
    const std::string path = folder.Path(row.name);
    std::string error;
    ASSERT_TRUE(WriteAudioOutput(*platform, path, samples.data(), kFrames, &error))
        << row.name << ": " << error;
    DecodedAudio audio;
    ASSERT_TRUE(DecodeAudioFile(path, &audio, &error)) << row.name << ": " << error;
    EXPECT_EQ(audio.channels, 2) << row.name;
    EXPECT_EQ(audio.rate, row.rate) << row.name;
    const int64_t expected = kFrames * row.rate / 44100;
    EXPECT_NEAR(static_cast<double>(audio.frames), static_cast<double>(expected), 1.0) << row.name;
    EXPECT_NEAR(Rms(audio.samples, 0) / source_rms, 1.0, row.rms_tolerance) << row.name;
    EXPECT_LT(Rms(audio.samples, 1), 0.01 * source_rms)
        << row.name << ": the right channel stays silent";
  }
  // FLAC keeps 24 bits: every sample within half a step of 2^-23.
  DecodedAudio flac;
  std::string error;
  ASSERT_TRUE(DecodeAudioFile(folder.Path("song.flac"), &flac, &error));
  double worst = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    worst = std::max(worst, std::fabs(double{flac.samples[k]} - samples[k]));
  }
  EXPECT_LE(worst, std::ldexp(1.0, -23));
}

// Whether the last Ogg page of a file ends its stream.
bool EndsWithEndOfStreamPage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t last = bytes.rfind("OggS");
  return last != std::string::npos && last + 5 < bytes.size() && (bytes[last + 5] & 4) != 0;
}

// No frames at all (render --frames 0) still make a whole stream of each
// format, which reads back as no frames.
TEST(AudioFileTest, NoFramesMakeAValidEmptyStream) {
  const test::TempFolder folder;
  auto platform = MakeSystemPlatform();
  const float none[2] = {};
  for (const char* name : {"empty.flac", "empty.ogg", "empty.opus", "empty.mp3"}) {
    const std::string path = folder.Path(name);
    std::string error;
    ASSERT_TRUE(WriteAudioOutput(*platform, path, none, 0, &error)) << name << ": " << error;
    EXPECT_GT(std::filesystem::file_size(path), 0u) << name;
    DecodedAudio audio;
    ASSERT_TRUE(DecodeAudioFile(path, &audio, &error)) << name << ": " << error;
    EXPECT_EQ(audio.channels, 2) << name;
    EXPECT_EQ(audio.frames, 0) << name;
    if (std::string_view(name).ends_with(".ogg") || std::string_view(name).ends_with(".opus")) {
      EXPECT_TRUE(EndsWithEndOfStreamPage(path)) << name;
    }
  }
}

// NaN and infinite samples reach no encoder: NaN becomes silence, an
// infinity full scale, and standard error says how many there were.
TEST(AudioFileTest, NonFiniteSamplesAreReplacedBeforeEncoding) {
  const test::TempFolder folder;
  auto platform = MakeSystemPlatform();
  std::vector<float> samples = LeftSine();
  samples[1000] = std::nanf("");
  samples[1001] = std::numeric_limits<float>::infinity();
  samples[2000] = -std::numeric_limits<float>::infinity();
  for (const char* name : {"odd.flac", "odd.ogg", "odd.opus", "odd.mp3"}) {
    const std::string path = folder.Path(name);
    std::string error;
    testing::internal::CaptureStderr();
    const bool written = WriteAudioOutput(*platform, path, samples.data(), kFrames, &error);
    const std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written) << name << ": " << error;
    EXPECT_NE(messages.find("3 samples are not finite"), std::string::npos) << name << messages;
    DecodedAudio audio;
    ASSERT_TRUE(DecodeAudioFile(path, &audio, &error)) << name << ": " << error;
    for (float v : audio.samples) ASSERT_TRUE(std::isfinite(v)) << name;
  }
  DecodedAudio flac;
  std::string error;
  ASSERT_TRUE(DecodeAudioFile(folder.Path("odd.flac"), &flac, &error));
  EXPECT_EQ(flac.samples[1000], 0.0f);
  EXPECT_NEAR(flac.samples[1001], 1.0f, 1e-6);
  EXPECT_NEAR(flac.samples[2000], -1.0f, 1e-6);
}

}  // namespace
}  // namespace exm
