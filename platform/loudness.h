// Loudness and level measurements of a stereo rendering at 44100 Hz: EBU R128
// integrated loudness, loudness range and true peak through libebur128, and
// the plain sample statistics beside them.
#pragma once

#include <cstdint>

namespace exm {

struct LoudnessReport {
  int64_t frames = 0;
  // -infinity when nothing is above the absolute gate (silence, or too short).
  double integrated_lufs = 0;
  double range_lu = 0;
  double true_peak = 0;        // linear, the larger of both channels
  double sample_peak[2] = {};  // linear, per channel
  double dc_offset[2] = {};    // mean sample value per channel
  int64_t non_finite = 0;      // NaN and infinite samples (measured as 0)
  bool all_zero = true;        // every finite sample is exactly 0
};

// Measures `frames` interleaved stereo frames.
LoudnessReport MeasureLoudness(const float* samples, int64_t frames);

}  // namespace exm
