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

}  // namespace exm
