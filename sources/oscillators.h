// Waveforms, the low-frequency oscillator and the unison oscillator.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace wave_names {
inline constexpr ValueName kWaves[] = {
    {"sine", 0}, {"saw", 1}, {"triangle", 3}, {"pulse", 4}, {"double_triangle", 5}};
}  // namespace wave_names

namespace lfo_params {
inline constexpr ParamField kWave{"wave", 0, 8, ParamField::kEnum, 0, 0, 0, wave_names::kWaves,
                                  true};
inline constexpr ParamField kNegative{"negative", 8, 1, ParamField::kFlag};
inline constexpr ParamField kBipolar{"bipolar", 9, 1, ParamField::kFlag};
inline constexpr ParamField kTempoSync{"tempo_sync", 11, 1, ParamField::kFlag};
inline constexpr ParamField kFields[] = {kWave, kNegative, kBipolar, kTempoSync};
}  // namespace lfo_params

namespace unison_params {
inline constexpr ParamField kWave{"wave", 0, 8, ParamField::kEnum, 0, 0, 0, wave_names::kWaves,
                                  true};
// Copies minus one: 0..6 for one to seven copies.
inline constexpr ParamField kVoices{"voices", 8, 3, ParamField::kInt, 1, 7, 1};
inline constexpr ParamField kFollowPitch{"follow_pitch", 11, 1, ParamField::kFlag};
inline constexpr ParamField kRandomPhase{"random_phase", 12, 1, ParamField::kFlag};
inline constexpr ParamField kFields[] = {kWave, kVoices, kFollowPitch, kRandomPhase};
}  // namespace unison_params

inline constexpr InputDesc kLfoInputs[] = {
    {"rate", "0..1 up to 44 Hz; tempo-synced: 0.5 is one cycle per beat"},
    {"phase offset", "cycles"},
    {"colour", "0..1: pulse width, saw direction, triangle peak"},
    {"amount"},
};
inline constexpr InputDesc kUnisonInputs[] = {
    {"frequency", "cycles per frame (x2); added to the voice's pitch with follow_pitch"},
    {"phase offset", "cycles"},
    {"colour", "0..1: pulse width, saw direction, triangle peak"},
    {"transpose", "semitones in 128ths"},
    {"detune", "fine detune between copies"},
    {"gain"},
};

// The node keeps phases for seven copies: a voice count field of 7 (eight
// copies) is rejected when the song is loaded.
std::string ValidateUnisonOscillator(const NodeImage& node);
// Settings whose output is not a number on every frame.
std::string WarnLfo(const NodeImage& node);
std::string WarnUnisonOscillator(const NodeImage& node);

inline constexpr KindDesc kLfoKind{
    op::kLfo, "Lfo",   kLfoInputs, 4,      4, 1, lfo_params::kFields, ParamCodec::kFields,
    0,        nullptr, nullptr,    WarnLfo};
// Random start phases draw from the shared random sequence.
inline bool UnisonDrawsNoise(std::span<const uint16_t> params) {
  return unison_params::kRandomPhase.get(params[0]) != 0;
}
inline constexpr KindDesc kUnisonOscillatorKind = [] {
  KindDesc d{op::kUnisonOscillator,
             "UnisonOscillator",
             kUnisonInputs,
             6,
             6,
             1,
             unison_params::kFields,
             ParamCodec::kFields,
             0,
             nullptr,
             ValidateUnisonOscillator,
             WarnUnisonOscillator};
  d.draws_noise = UnisonDrawsNoise;
  d.draws_at_start_only = true;
  return d;
}();

}  // namespace exm
