// Sampled sources: a wave of the General MIDI bank, the spoken line, and the sample player.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace gm_sample_params {
inline constexpr ParamField kWave{"wave", 0, 16, ParamField::kInt, 0, 511};
inline constexpr ParamField kFields[] = {kWave};
}  // namespace gm_sample_params

namespace sample_player_params {
inline constexpr ParamField kLoop{"loop", 3, 1, ParamField::kFlag};
inline constexpr ParamField kFields[] = {kLoop};
}  // namespace sample_player_params

inline constexpr InputDesc kSamplePlayerInputs[] = {
    {"sample", "a GmSample or Speech node"},
    {"start", "0..1 of the sample"},
    {"pitch", "semitones in 128ths"},
    {"direction", "0.5 and above plays backwards"},
    {"loop a", "0..1"},
    {"loop b", "0..1"},
    {"crossfade", "0..1"},
};

inline constexpr KindDesc kGmSampleKind{
    op::kGmSample, "GmSample", {}, 0, 0, 1, gm_sample_params::kFields};
// The text comes from the node's attachment.
inline constexpr KindDesc kSpeechKind{op::kSpeech, "Speech", {}, 0, 0};
inline constexpr KindDesc kSamplePlayerKind{
    op::kSamplePlayer, "SamplePlayer", kSamplePlayerInputs, 7, 7, 1, sample_player_params::kFields};

}  // namespace exm
