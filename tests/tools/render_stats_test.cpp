// Levels of known signals through libebur128 and the verdict an author reads.
#include "tools/render_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "platform/loudness.h"

namespace exm {
namespace {

// Builds interleaved stereo at a fixed 44100 Hz: frame k puts the left sample at index 2k and the
// right at 2k+1, the right being the left times right_scale, so 0.0 gives a left-only signal. For
// 997 Hz the phase advances 2π·997/44100, about 0.142 radians, per frame.
std::vector<float> Sine(double hz, double amplitude, int64_t frames, double right_scale = 1.0) {
  // Two floats per frame; the cast comes before the multiply so the size is computed in size_t.
  std::vector<float> samples(static_cast<size_t>(frames) * 2);
  for (int64_t k = 0; k < frames; ++k) {
    const double x = amplitude * std::sin(2 * std::numbers::pi * hz * k / 44100.0);
    samples[2 * k] = static_cast<float>(x);
    samples[2 * k + 1] = static_cast<float>(x * right_scale);
  }
  return samples;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The calibration of ITU-R BS.1770: a full-scale 997 Hz sine reads -3.01 LUFS
// in one channel, and the two channels of a stereo signal add their power, so
// in both channels it reads 0.00 LUFS (EBU Tech 3341 tests the same at -23 dBFS).
TEST(LoudnessTest, FullScaleSineOf997HzReadsMinus3LufsPerChannel) {
  // Each row is a steady sine: its left amplitude, how much of it reaches the right channel, and
  // the integrated loudness it must read. At 0.1 (-20 dBFS) in the left only, the reading is -3.01
  // - 20 = -23.01 LUFS.
  struct Row {
    const char* name;
    double amplitude, right_scale;
    double lufs;
  } rows[] = {
      {"left only, full scale", 1.0, 0.0, -3.01},
      {"both channels, full scale", 1.0, 1.0, 0.0},
      {"both channels, -23 dBFS", std::pow(10.0, -23.0 / 20), 1.0, -23.0},
      {"left only, -20 dBFS", 0.1, 0.0, -23.01},
  };
  // Ten seconds per row: a steady tone gives a loudness range near 0 LU and a DC offset near zero.
  for (const Row& row : rows) {
    const std::vector<float> sine = Sine(997, row.amplitude, 10 * 44100, row.right_scale);
    const LoudnessReport r = MeasureLoudness(sine.data(), 10 * 44100);
    EXPECT_NEAR(r.integrated_lufs, row.lufs, 0.1) << row.name;
    EXPECT_NEAR(r.range_lu, 0.0, 0.1) << row.name;
    EXPECT_NEAR(ToDecibels(r.true_peak), ToDecibels(row.amplitude), 0.1) << row.name;
    // The tolerance scales with the amplitude, so the quiet rows get the same relative margin as
    // the full-scale ones.
    EXPECT_NEAR(r.sample_peak[0], row.amplitude, 1e-3 * row.amplitude) << row.name;
    EXPECT_NEAR(r.sample_peak[1], row.amplitude * row.right_scale, 1e-3 * row.amplitude)
        << row.name;
    EXPECT_NEAR(r.dc_offset[0], 0.0, 1e-4) << row.name;
    EXPECT_EQ(r.non_finite, 0) << row.name;
  }
  // Left only at full scale reads -3.01 LUFS; with the -14 LUFS target that the verdict rows below
  // imply, that is 10.99 LU too loud, printed as 11.0.
  const std::vector<float> sine = Sine(997, 1.0, 10 * 44100, 0.0);
  // rfind with position 0 finds only a match at the start, so this checks that the verdict begins
  // with the text.
  EXPECT_EQ(LoudnessVerdict(MeasureLoudness(sine.data(), 10 * 44100))
                .rfind("verdict: too loud by 11.0 LU: lower the master gain by 11.0 dB", 0),
            0u);
}

TEST(LoudnessTest, SilenceReadsAsSilenceNotAsANumber) {
  // Three seconds of stereo: 44100 · 2 · 3 floats, passed as 44100 · 3 frames.
  const std::vector<float> zeros(44100 * 2 * 3, 0.0f);
  const LoudnessReport r = MeasureLoudness(zeros.data(), 44100 * 3);
  EXPECT_TRUE(r.all_zero);
  const std::string levels = FormatLevels(r);
  for (const char* line : {"integrated loudness: silence\n", "loudness range: silence\n",
                           "true peak: silence\n", "sample peak: left silence, right silence\n",
                           "DC offset: left 0.000000, right 0.000000\n"}) {
    EXPECT_TRUE(Contains(levels, line)) << line << " in\n" << levels;
  }
  // A level printed from a logarithm of zero would show "inf"; every silent level must print as a
  // word instead.
  EXPECT_FALSE(Contains(levels, "inf")) << levels;
  EXPECT_EQ(LoudnessVerdict(r), "verdict: silent: nothing to measure");
}

TEST(LoudnessTest, NonFiniteSamplesAreCountedAndDcIsThePerChannelMean) {
  std::vector<float> samples = Sine(997, 0.5, 44100, 0.0);
  for (int64_t k = 0; k < 44100; ++k) samples[2 * k + 1] = 0.25f;  // right: pure DC
  // Index 100 is even, so the NaN is in the left channel at frame 50; 201 and 301 are odd, so both
  // infinities land in the right channel at frames 100 and 150.
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[201] = std::numeric_limits<float>::infinity();
  samples[301] = -std::numeric_limits<float>::infinity();
  const LoudnessReport r = MeasureLoudness(samples.data(), 44100);
  EXPECT_EQ(r.non_finite, 3);
  // The two infinite right samples add nothing to the sum, but the mean still divides by all 44100
  // frames: 0.25 · 44098 / 44100.
  EXPECT_NEAR(r.dc_offset[1], 0.25 * 44098 / 44100, 1e-6);
  EXPECT_NEAR(r.sample_peak[0], 0.5, 1e-3);
  EXPECT_FLOAT_EQ(r.sample_peak[1], 0.25f);
  EXPECT_TRUE(std::isfinite(r.integrated_lufs)) << "the rest is still measured";
  // The count in the message covers all three non-finite samples.
  EXPECT_EQ(LoudnessVerdict(r).rfind("verdict: fix the song first: 3 samples are NaN", 0), 0u);
}

TEST(LoudnessTest, VerdictSaysWhatToChange) {
  struct Row {
    double lufs, true_peak_db;
    const char* verdict;
  } rows[] = {
      {-14.0, -3.0, "verdict: ready to share: -14.0 LUFS and -3.0 dBTP"},
      {-13.1, -1.2, "verdict: ready to share"},
      {-20.0, -10.0, "verdict: too quiet by 6.0 LU: raise the master gain by 6.0 dB"},
      {-20.0, -3.0,
       "verdict: too quiet by 6.0 LU: raise the master gain by 6.0 dB and hold the true peak "
       "(then 3.0 dBTP) down to -1 dBTP"},
      {-9.5, -0.5, "verdict: too loud by 4.5 LU: lower the master gain by 4.5 dB"},
      {-14.5, 0.5,
       "verdict: loudness fits (-14.5 LUFS) but the true peak 0.5 dBTP is above -1 dBTP: "
       "tame the peaks by 1.5 dB"},
      {-std::numeric_limits<double>::infinity(), -40, "verdict: too quiet or too short to measure"},
  };
  for (const Row& row : rows) {
    LoudnessReport r;
    r.all_zero = false;
    r.integrated_lufs = row.lufs;
    // The report holds the true peak as a linear amplitude, so each row's dBTP is converted back
    // with 10^(dB/20).
    r.true_peak = std::pow(10.0, row.true_peak_db / 20.0);
    const std::string verdict = LoudnessVerdict(r);
    EXPECT_EQ(verdict.rfind(row.verdict, 0), 0u) << verdict;
    EXPECT_EQ(verdict.find('\n'), std::string::npos);
  }
  // At -9.5 LUFS the peak of -0.5 dBTP is over the ceiling, but lowering the gain by 4.5 dB brings
  // it to -5 dBTP, so no peak advice may appear.
  LoudnessReport loud_enough;
  loud_enough.all_zero = false;
  loud_enough.integrated_lufs = -9.5;
  loud_enough.true_peak = std::pow(10.0, -0.5 / 20.0);
  EXPECT_FALSE(Contains(LoudnessVerdict(loud_enough), "hold the true peak"))
      << "lowering the gain lowers the peak too";
}

// 441000 frames at 44100 Hz are 10 s of audio; rendered in 2 s this gives a real-time factor of
// 5.00. Start-up adds the song load time and the engine start time (0.25 + 0.5), and 1572864 bytes
// print as 1.5 MiB.
TEST(RenderTimingTest, ReportsStartUpRealTimeFactorAndPeakMemory) {
  RenderTiming t;
  t.rendered_frames = 441000;
  t.load_seconds = 0.25;
  t.startup_seconds = 0.5;
  t.render_seconds = 2.0;
  t.peak_memory_bytes = 3 * 1024 * 1024 / 2;
  EXPECT_EQ(FormatTiming(t, 44100),
            "frames: 44100\n"
            "start-up: 0.750 s (song 0.250 s, engine 0.500 s)\n"
            "wall time: 2.000 s for 10.000 s of audio\n"
            "real-time factor: 5.00\n"
            "peak memory: 1.5 MiB\n");
  // With processor time set, one more line appears between the wall time and the real-time factor:
  // 3.5 s over 2.0 s of wall time averages 1.75 cores.
  t.processor_seconds = 3.5;
  EXPECT_EQ(FormatTiming(t, 44100),
            "frames: 44100\n"
            "start-up: 0.750 s (song 0.250 s, engine 0.500 s)\n"
            "wall time: 2.000 s for 10.000 s of audio\n"
            "processor time: 3.500 s, 1.75 cores on average\n"
            "real-time factor: 5.00\n"
            "peak memory: 1.5 MiB\n");
}

}  // namespace
}  // namespace exm
