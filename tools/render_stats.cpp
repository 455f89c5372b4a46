/*
 * Turns render measurements and a loudness report into the lines of the stats text. FormatTiming
 * derives seconds of audio, average cores and the real-time factor. FormatLevels and StemLevels
 * print levels and name silence instead of giving a decibel value. LoudnessVerdict compares the
 * report with kTargetLufs, kLufsTolerance and kMaxTruePeakDb and says what to change.
 */
#include "tools/render_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace exm {
namespace {

// An integrated loudness that is not finite is treated as silence throughout this file.
bool Audible(double lufs) { return std::isfinite(lufs); }

std::string Db(double linear, const char* unit) {
  // Zero or negative levels are named silence before log10 is reached, since log10 would give
  // minus infinity or NaN for them.
  if (linear <= 0.0) return "silence";
  return fmt::format("{:.2f} {}", ToDecibels(linear), unit);
}

}  // namespace

double ToDecibels(double linear) { return 20.0 * std::log10(linear); }

std::string FormatSpeech(const std::string& used) {
  return "speech: " + (used.empty() ? std::string("no line spoken") : used) + "\n";
}

std::string FormatTiming(const RenderTiming& timing, int64_t written_frames) {
  // Seconds of audio at 44100 frames a second, counted from all rendered frames rather than only
  // the written ones.
  const double audio_seconds = static_cast<double>(timing.rendered_frames) / 44100.0;
  std::string text = fmt::format("frames: {}\n", written_frames);
  text += fmt::format("start-up: {:.3f} s (song {:.3f} s, engine {:.3f} s)\n",
                      timing.load_seconds + timing.startup_seconds, timing.load_seconds,
                      timing.startup_seconds);
  text += fmt::format("wall time: {:.3f} s for {:.3f} s of audio\n", timing.render_seconds,
                      audio_seconds);
  // Cores on average is processor time over wall time: 6 s of processor time in 2 s gives 3.00.
  if (timing.processor_seconds > 0 && timing.render_seconds > 0) {
    // Below the threads asked for when they waited for each other, or other
    // programs had the processor.
    text += fmt::format("processor time: {:.3f} s, {:.2f} cores on average\n",
                        timing.processor_seconds, timing.processor_seconds / timing.render_seconds);
  }
  if (timing.render_seconds > 0) {
    // 60 s of audio rendered in 2 s gives 30.00, so a factor above 1 is faster than real time.
    text += fmt::format("real-time factor: {:.2f}\n", audio_seconds / timing.render_seconds);
  }
  text += fmt::format("peak memory: {:.1f} MiB\n",
                      static_cast<double>(timing.peak_memory_bytes) / (1024.0 * 1024.0));
  return text;
}

std::string FormatLevels(const LoudnessReport& r) {
  std::string text;
  if (Audible(r.integrated_lufs)) {
    text += fmt::format("integrated loudness: {:.2f} LUFS\n", r.integrated_lufs);
    text += fmt::format("loudness range: {:.2f} LU\n", r.range_lu);
  } else {
    text += "integrated loudness: silence\n";
    text += "loudness range: silence\n";
  }
  text += "true peak: " + Db(r.true_peak, "dBTP") + "\n";
  text += "sample peak: left " + Db(r.sample_peak[0], "dBFS") + ", right " +
          Db(r.sample_peak[1], "dBFS") + "\n";
  text += fmt::format("DC offset: left {:.6f}, right {:.6f}\n", r.dc_offset[0], r.dc_offset[1]);
  text += fmt::format("non-finite samples: {}\n", r.non_finite);
  return text;
}

std::string StemLevels(const LoudnessReport& r) {
  // The louder channel's sample peak, though an all-zero report still returns silence first.
  const double peak = std::max(r.sample_peak[0], r.sample_peak[1]);
  if (r.all_zero) return "silence";
  return (Audible(r.integrated_lufs) ? fmt::format("{:.2f} LUFS", r.integrated_lufs)
                                     : std::string("below -70 LUFS")) +
         ", true peak " + Db(r.true_peak, "dBTP") + ", sample peak " + Db(peak, "dBFS") +
         (r.non_finite > 0 ? fmt::format(", {} non-finite samples", r.non_finite) : "");
}

std::string LoudnessVerdict(const LoudnessReport& r) {
  // The checks run from the most basic up: non-finite samples, then pure silence, then a loudness
  // too low to gate, and only then the comparison with the norm.
  if (r.non_finite > 0) {
    return fmt::format(
        "verdict: fix the song first: {} samples are NaN or infinite (measured as 0)",
        r.non_finite);
  }
  if (r.all_zero) return "verdict: silent: nothing to measure";
  if (!Audible(r.integrated_lufs)) {
    return "verdict: too quiet or too short to measure (nothing above -70 LUFS for 400 ms)";
  }
  const double off = r.integrated_lufs - kTargetLufs;
  // A true peak of zero gives minus infinity, which always passes the peak check.
  const double peak_db = r.true_peak > 0 ? ToDecibels(r.true_peak) : -INFINITY;
  const bool loudness_ok = std::fabs(off) <= kLufsTolerance;
  const bool peak_ok = peak_db <= kMaxTruePeakDb;
  if (loudness_ok && peak_ok) {
    return fmt::format(
        "verdict: ready to share: {:.1f} LUFS and {:.1f} dBTP meet -14 LUFS ±1 and "
        "-1 dBTP",
        r.integrated_lufs, peak_db);
  }
  std::string text = "verdict: ";
  if (!loudness_ok) {
    const double gain = -off;
    const double peak_after = peak_db + gain;
    // For example, -17 LUFS with a -3 dBTP true peak is 3 LU off, so the gain is +3 dB. The peak
    // after that gain is 0 dBTP, which is above -1, so the limiter advice follows.
    text += fmt::format("{} by {:.1f} LU: {} the master gain by {:.1f} dB",
                        off < 0 ? "too quiet" : "too loud", std::fabs(off),
                        gain > 0 ? "raise" : "lower", std::fabs(gain));
    if (peak_after > kMaxTruePeakDb) {
      text += fmt::format(
          " and hold the true peak (then {:.1f} dBTP) down to -1 dBTP with a compressor or limiter",
          peak_after);
    }
  } else {
    // Loudness is in range but the peak is over: a -0.2 dBTP peak must come down by 0.8 dB.
    text += fmt::format(
        "loudness fits ({:.1f} LUFS) but the true peak {:.1f} dBTP is above -1 dBTP: tame the "
        "peaks "
        "by {:.1f} dB (compressor or limiter) without lowering the loudness",
        r.integrated_lufs, peak_db, peak_db - kMaxTruePeakDb);
  }
  return text;
}

}  // namespace exm
