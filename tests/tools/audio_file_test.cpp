// Every format render writes reads back through libsndfile with its length,
// channels and rate, and with each channel's content in its place.
#include "platform/audio_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>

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

}  // namespace
}  // namespace exm
