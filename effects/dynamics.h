// Level and shape: the waveshaper and the compressor.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace shaper_params {
inline constexpr ValueName kModes[] = {{"soft", 0}, {"hard", 3}, {"sine", 4}};
inline constexpr ParamField kMode{"mode", 0, 16, ParamField::kEnum, 0, 0, 0, kModes};
inline constexpr ParamField kFields[] = {kMode};
}  // namespace shaper_params

inline constexpr InputDesc kShaperInputs[] = {
    {"signal"}, {"drive", "0..1"}, {"gain", "0.75 = 0 dB"}};
inline constexpr InputDesc kCompressorInputs[] = {
    {"signal"},
    {"detector", "the signal itself, or a sidechain"},
    {"threshold", "0.75 = 0 dB"},
    {"ratio", "-1/6 = 2:1, +1/6 = 1:2 expander"},
    {"attack", "1 = 128 ms"},
    {"release", "1 = 1.28 s"},
};

inline constexpr KindDesc kShaperKind{op::kShaper, "Shaper", kShaperInputs,         3,
                                      3,           1,        shaper_params::kFields};
inline constexpr KindDesc kCompressorKind{op::kCompressor, "Compressor", kCompressorInputs, 6, 6};

// Shaper: the curve (k of the soft and hard clips, a of the sine curve), the
// sine curve's output scale, and the gains around the curve (1/G before, G after).
struct ShaperFields {
  StereoValue curve_factor, curve_normaliser, pre_gain, post_gain;
};

// Compressor: follower coefficients, slope R, threshold and the smoothed
// detector level, all in level units (6 per doubling of magnitude).
struct CompressorFields {
  StereoValue attack_coefficient, release_coefficient, slope, threshold, level_envelope;
};

// 6 * log2(|value| + 1e-5) per lane: level units, about -99.658 for silence.
StereoValue DetectorLevel(StereoValue value);

}  // namespace exm
