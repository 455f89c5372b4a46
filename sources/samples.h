// Sampled sources: a wave of the General MIDI bank, the spoken line, and the sample player.
#pragma once

#include <string>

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

// The fields a sample provider publishes and a SamplePlayer copies: the
// length in frames (both lanes) in slot 14, the frames in slot 15.
struct SampleProviderFields {
  StereoValue unused[10];  // slots 4..13
  StereoValue sample_length;
  const StereoValue* sample_data;
};
static_assert(EXM_SLOT_OF(SampleProviderFields, sample_length) == 14);
static_assert(EXM_SLOT_OF(SampleProviderFields, sample_data) == 15);

// Wave indices end with the bank; a SamplePlayer reads only sample providers.
std::string ValidateGmSample(const NodeImage& node);
std::string ValidateSamplePlayer(const NodeImage& node);

inline int GmSampleWave(std::span<const uint16_t> params) {
  return static_cast<int>(gm_sample_params::kWave.get(params[0]));
}
inline constexpr KindDesc kGmSampleKind = [] {
  KindDesc d{op::kGmSample,
             "GmSample",
             {},
             0,
             0,
             1,
             gm_sample_params::kFields,
             ParamCodec::kFields,
             0,
             nullptr,
             ValidateGmSample};
  d.plays_wave = GmSampleWave;
  return d;
}();
// The text comes from the node's attachment.
inline constexpr KindDesc kSpeechKind{op::kSpeech, "Speech", {}, 0, 0};
// It copies its sample input's published frames (SampleProviderFields).
inline constexpr KindDesc kSamplePlayerKind = [] {
  KindDesc d{op::kSamplePlayer,
             "SamplePlayer",
             kSamplePlayerInputs,
             7,
             7,
             1,
             sample_player_params::kFields,
             ParamCodec::kFields,
             0,
             nullptr,
             ValidateSamplePlayer};
  d.reads_input_fields = 0;
  return d;
}();

// The linear-interpolation read of a SamplePlayer's sample at `position`
// (frames, per lane; within one sample length of [0, L)): the left lane reads
// the frames' left channel, the right lane their right channel.
StereoValue read_interpolated(Node* node, StereoValue position);

}  // namespace exm
