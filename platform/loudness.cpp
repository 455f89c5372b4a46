/*
 * Measures a stereo float rendering: MeasureLoudness walks the interleaved samples one chunk at a
 * time, replaces each NaN or infinite sample with 0 while counting it, gathers the per-channel
 * peak, the mean and the all-zero flag itself, and hands each cleaned chunk to a LoudnessMeter.
 * The meter either drives libebur128, loaded at run time by the first measurement, or, in builds
 * without it, does nothing beyond a one-time notice, so the report then holds only the sample
 * statistics.
 */
#include "platform/loudness.h"

#include "platform/optional_libraries.h"
#if EXM_HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/shared_library.h"

namespace exm {
namespace {

// One second of frames at 44100 Hz per chunk; 100000 frames reach the meter as 44100, 44100 and
// 11800.
constexpr int64_t kChunkFrames = 44100;

#if EXM_HAVE_EBUR128

// libebur128's functions, from the library loaded by the first measurement.
struct Ebur128Library {
  decltype(&ebur128_init) init;
  decltype(&ebur128_add_frames_float) add_frames_float;
  decltype(&ebur128_loudness_global) loudness_global;
  decltype(&ebur128_loudness_range) loudness_range;
  decltype(&ebur128_true_peak) true_peak;
  decltype(&ebur128_destroy) destroy;
};

// Null, after one line on standard error, when the library cannot be loaded:
// the report then has the sample statistics only.
const Ebur128Library* load_ebur128() {
  static Ebur128Library eb;
  // Runs once per process, so the library is opened and any notice printed at most once; the
  // chained lookups stop at the first failure, which leaves its reason in failure.
  static const bool loaded = [] {
    constexpr const char* kName = "libebur128.so.1";
    std::string failure;
    void* library = OpenSharedLibrary(kName, &failure);
    const bool ok =
        library != nullptr && ResolveFunction(library, kName, "ebur128_init", &eb.init, &failure) &&
        ResolveFunction(library, kName, "ebur128_add_frames_float", &eb.add_frames_float,
                        &failure) &&
        ResolveFunction(library, kName, "ebur128_loudness_global", &eb.loudness_global, &failure) &&
        ResolveFunction(library, kName, "ebur128_loudness_range", &eb.loudness_range, &failure) &&
        ResolveFunction(library, kName, "ebur128_true_peak", &eb.true_peak, &failure) &&
        ResolveFunction(library, kName, "ebur128_destroy", &eb.destroy, &failure);
    if (!ok) std::fprintf(stderr, "exemusic: %s; loudness is not measured\n", failure.c_str());
    return ok;
  }();
  return loaded ? &eb : nullptr;
}

// The loudness measurement of the frames added: integrated loudness, loudness
// range and true peak into a report.
class LoudnessMeter {
 public:
  // state_ stays null when the library is missing or init fails, and add and finish then do
  // nothing.
  LoudnessMeter() {
    eb_ = load_ebur128();
    if (eb_ != nullptr)
      state_ = eb_->init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  }
  ~LoudnessMeter() {
    if (state_ != nullptr) eb_->destroy(&state_);
  }
  // A copy would destroy the same libebur128 state a second time.
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  void add(const float* chunk, int64_t frames) {
    if (state_ != nullptr) eb_->add_frames_float(state_, chunk, static_cast<size_t>(frames));
  }
  void finish(LoudnessReport& report) {
    if (state_ == nullptr) return;
    double value;
    // Each value is written only when libebur128 reports success, so otherwise the report keeps
    // what it already held.
    if (eb_->loudness_global(state_, &value) == EBUR128_SUCCESS) report.integrated_lufs = value;
    if (eb_->loudness_range(state_, &value) == EBUR128_SUCCESS) report.range_lu = value;
    for (unsigned channel = 0; channel < 2; ++channel) {
      if (eb_->true_peak(state_, channel, &value) == EBUR128_SUCCESS) {
        report.true_peak = std::max(report.true_peak, value);
      }
    }
  }

 private:
  const Ebur128Library* eb_ = nullptr;
  ebur128_state* state_ = nullptr;
};

#else

// A build without libebur128 measures the sample statistics only.
class LoudnessMeter {
 public:
  LoudnessMeter() {
    static const bool told = [] {
      std::fputs("exemusic: this exemusic was built without libebur128; loudness is not measured\n",
                 stderr);
      return true;
    }();
    (void)told;
  }
  void add(const float*, int64_t) {}
  void finish(LoudnessReport&) {}
};

#endif

}  // namespace

LoudnessReport MeasureLoudness(const float* samples, int64_t frames) {
  LoudnessReport report;
  report.frames = frames;
  LoudnessMeter meter;
  double sum[2] = {0, 0};
  // The meter is fed this cleaned copy, so it never sees a non-finite sample.
  std::vector<float> chunk(static_cast<size_t>(kChunkFrames) * 2);
  for (int64_t start = 0; start < frames; start += kChunkFrames) {
    const int64_t n = std::min(kChunkFrames, frames - start);
    const float* from = samples + 2 * start;
    for (int64_t k = 0; k < 2 * n; ++k) {
      float x = from[k];
      if (!std::isfinite(x)) {
        ++report.non_finite;
        x = 0.0f;
      }
      if (x != 0.0f) report.all_zero = false;
      // Samples alternate between the channels: even k is channel 0 and odd k is channel 1.
      const int channel = static_cast<int>(k & 1);
      sum[channel] += x;
      report.sample_peak[channel] = std::max(report.sample_peak[channel], std::fabs(double{x}));
      chunk[static_cast<size_t>(k)] = x;
    }
    meter.add(chunk.data(), n);
  }
  for (int channel = 0; channel < 2; ++channel) {
    // Divided by frames rather than samples because each sum holds one channel; zero frames give 0
    // instead of a division by zero.
    report.dc_offset[channel] = frames > 0 ? sum[channel] / static_cast<double>(frames) : 0.0;
  }
  // Set before finish so that a missing or failed measurement leaves -infinity.
  report.integrated_lufs = -std::numeric_limits<double>::infinity();
  meter.finish(report);
  return report;
}

}  // namespace exm
