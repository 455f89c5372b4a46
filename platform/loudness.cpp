#include "platform/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace exm {
namespace {

constexpr int64_t kChunkFrames = 44100;

}  // namespace

LoudnessReport MeasureLoudness(const float* samples, int64_t frames) {
  LoudnessReport report;
  report.frames = frames;
  ebur128_state* state =
      ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
  double sum[2] = {0, 0};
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
      const int channel = static_cast<int>(k & 1);
      sum[channel] += x;
      report.sample_peak[channel] = std::max(report.sample_peak[channel], std::fabs(double{x}));
      chunk[static_cast<size_t>(k)] = x;
    }
    if (state != nullptr) ebur128_add_frames_float(state, chunk.data(), static_cast<size_t>(n));
  }
  for (int channel = 0; channel < 2; ++channel) {
    report.dc_offset[channel] = frames > 0 ? sum[channel] / static_cast<double>(frames) : 0.0;
  }
  report.integrated_lufs = -std::numeric_limits<double>::infinity();
  if (state != nullptr) {
    double value;
    if (ebur128_loudness_global(state, &value) == EBUR128_SUCCESS) report.integrated_lufs = value;
    if (ebur128_loudness_range(state, &value) == EBUR128_SUCCESS) report.range_lu = value;
    for (unsigned channel = 0; channel < 2; ++channel) {
      if (ebur128_true_peak(state, channel, &value) == EBUR128_SUCCESS) {
        report.true_peak = std::max(report.true_peak, value);
      }
    }
    ebur128_destroy(&state);
  }
  return report;
}

}  // namespace exm
