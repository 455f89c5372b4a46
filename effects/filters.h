// Resonant filters: the biquad cascade, the state-variable filter, the formant
// filter and the three-band equaliser.
#pragma once

#include <string>

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace biquad_params {
inline constexpr ValueName kTypes[] = {{"lowpass", 0}, {"highpass", 1}, {"bandpass", 2},
                                       {"peak", 6},    {"lowshelf", 7}, {"highshelf", 8}};
inline constexpr ParamField kType{"type", 0, 4, ParamField::kEnum, 0, 0, 0, kTypes, true};
inline constexpr ParamField kSquared{"squared", 6, 1, ParamField::kFlag};
inline constexpr ParamField kKeyTrack{"key_track", 7, 1, ParamField::kFlag};
inline constexpr ParamField kStages{"stages", 8, 4, ParamField::kInt, 0, 6};
inline constexpr ParamField kFields[] = {kType, kSquared, kKeyTrack, kStages};
}  // namespace biquad_params

namespace svf_params {
inline constexpr ValueName kModes[] = {{"none", 0},  {"lowpass", 1},  {"highpass", 2},
                                       {"notch", 3}, {"bandpass", 4}, {"peak", 9}};
inline constexpr ParamField kMode{"mode", 0, 4, ParamField::kEnum, 0, 0, 0, kModes, true};
inline constexpr ParamField kSquared{"squared", 6, 1, ParamField::kFlag};
inline constexpr ParamField kKeyTrack{"key_track", 7, 1, ParamField::kFlag};
inline constexpr ParamField kStages{"stages", 8, 4, ParamField::kInt, 0, 4};
inline constexpr ParamField kFields[] = {kMode, kSquared, kKeyTrack, kStages};
}  // namespace svf_params

namespace formant_params {
// Row of the vowel table: voice * 5 + vowel (a e i o u).
inline constexpr ParamField kRow{"row", 0, 16, ParamField::kInt, 0, 24};
inline constexpr ParamField kFields[] = {kRow};
}  // namespace formant_params

inline constexpr InputDesc kBiquadInputs[] = {
    {"signal"},
    {"cutoff", "0..1 = 21 Hz..22 kHz, 0.1 per octave"},
    {"resonance", "0..1"},
    {"gain", "peak and shelf: 0.75 = 0 dB"},
};
inline constexpr InputDesc kSvfInputs[] = {{"signal"}, {"cutoff", "0..1"}, {"resonance", "0..1"}};
inline constexpr InputDesc kFormantInputs[] = {{"signal"}, {"gain"}};
inline constexpr InputDesc kEqInputs[] = {
    {"signal"}, {"low", "0.75 = 0 dB"}, {"mid", "0.75 = 0 dB"}, {"high", "0.75 = 0 dB"}};

// The loader's limits: the stage counts that fit the node's slot area, and the
// rows of the vowel table.
std::string ValidateBiquad(const NodeImage& node);
std::string ValidateStateVariableFilter(const NodeImage& node);
std::string ValidateFormantFilter(const NodeImage& node);

inline constexpr KindDesc kBiquadKind{
    op::kBiquad, "Biquad", kBiquadInputs, 4, 4, 1, biquad_params::kFields, ParamCodec::kFields,
    0,           nullptr,  ValidateBiquad};
inline constexpr KindDesc kStateVariableFilterKind{op::kStateVariableFilter,
                                                   "StateVariableFilter",
                                                   kSvfInputs,
                                                   3,
                                                   3,
                                                   1,
                                                   svf_params::kFields,
                                                   ParamCodec::kFields,
                                                   0,
                                                   nullptr,
                                                   ValidateStateVariableFilter};
inline constexpr KindDesc kFormantFilterKind{op::kFormantFilter,
                                             "FormantFilter",
                                             kFormantInputs,
                                             2,
                                             2,
                                             1,
                                             formant_params::kFields,
                                             ParamCodec::kVowelRow,
                                             0,
                                             nullptr,
                                             ValidateFormantFilter};
inline constexpr KindDesc kThreeBandEqKind{op::kThreeBandEq, "ThreeBandEq", kEqInputs, 4, 4};

// The normalised cutoff of a Biquad or StateVariableFilter from its cutoff
// input and parameter word: with bit 7, twice the current voice's modulated
// frequency (0 outside any voice); with bit 6, the clamped square of the input;
// otherwise 2^-((1 - v) * 10) under the ceiling 32691/32768, ten octaves over
// 0..1. Reads CurrentVoice; run it on ControlTicks.
StereoValue CutoffMapping(StereoValue cutoff, uint32_t word);

// The kinds' ticks, one per file.
void BiquadCompute(Node* node);
void BiquadPeriod(Node* node, const PeriodIo& io);
void BiquadBatch(Node* const* nodes, const PeriodIo* io, int count);
void StateVariableFilterCompute(Node* node);
void StateVariableFilterPeriod(Node* node, const PeriodIo& io);
void StateVariableFilterBatch(Node* const* nodes, const PeriodIo* io, int count);
void FormantFilterCompute(Node* node);
void ThreeBandEqCompute(Node* node);
void ThreeBandEqPeriod(Node* node, const PeriodIo& io);

}  // namespace exm
