// The nodes that frame the graph (channel roots, sums of channels and
// managers, constants, the edge trigger) and those that bring voices,
// controllers and envelopes' activity into a subgraph.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace plumbing_inputs {
inline constexpr InputDesc kChannelRoot[] = {{"mix"}, {"gain"}};
inline constexpr InputDesc kManagers[] = {{"manager", "VoiceManager nodes, summed last to first"}};
inline constexpr InputDesc kSignals[] = {{"signal", "summed last to first"}};
inline constexpr InputDesc kVoiceRoot[] = {
    {"signal"}, {"amplitude"}, {"alive", "the voice ends when both lanes are 0"}};
inline constexpr InputDesc kIsActive[] = {{"node", "1 while its aux flag is set"}};
inline constexpr InputDesc kScale[] = {{"scale"}};
inline constexpr InputDesc kTrigger[] = {{"signal", "rises past 0.5"}};
}  // namespace plumbing_inputs

namespace controller_params {
// Parameter word: channel * 128 + controller, an entry of the controller table.
inline constexpr ParamField kEntry{"entry", 0, 16, ParamField::kInt, 0, 2047};
inline constexpr ParamField kFields[] = {kEntry};
}  // namespace controller_params

std::string ValidateController(const NodeImage& node);

// A note of its channel wakes it (voices/channel.h).
void ChannelRootTakeNote(Node* channel_root, int key, int velocity, bool on);
inline constexpr KindDesc kChannelRootKind = [] {
  KindDesc d{op::kChannelRoot, "ChannelRoot", plumbing_inputs::kChannelRoot, 2, 2};
  d.take_note = ChannelRootTakeNote;
  return d;
}();
inline constexpr KindDesc kChannelInstrumentsKind{op::kChannelInstruments, "ChannelInstruments",
                                                  plumbing_inputs::kManagers, 0, 16};
inline constexpr KindDesc kSumKind{op::kSum, "Sum", plumbing_inputs::kSignals, 0, 16};
inline constexpr KindDesc kConstantKind{op::kConstant, "Constant", {}, 0, 0};
inline constexpr KindDesc kTriggerKind{op::kTrigger, "Trigger", plumbing_inputs::kTrigger, 1, 1};
inline constexpr KindDesc kVoiceRootKind{op::kVoiceRoot, "VoiceRoot", plumbing_inputs::kVoiceRoot,
                                         3, 3};
inline constexpr KindDesc kIsActiveKind{op::kIsActive, "IsActive", plumbing_inputs::kIsActive, 1,
                                        1};
inline int ControllerEntry(std::span<const uint16_t> params) {
  return static_cast<int>(controller_params::kEntry.get(params[0]));
}
inline constexpr KindDesc kControllerKind = [] {
  KindDesc d{op::kController,
             "Controller",
             plumbing_inputs::kScale,
             1,
             1,
             1,
             controller_params::kFields,
             ParamCodec::kController,
             0,
             nullptr,
             ValidateController};
  d.reads_controller = ControllerEntry;
  return d;
}();
// Opcodes 65-70 read voice slots 3-8 of the voice being evaluated, scaled.
inline constexpr KindDesc kVoiceValueKinds[] = {
    {op::kVoiceFrequency, "VoiceFrequency", plumbing_inputs::kScale, 1, 1},
    {op::kVoiceNote, "VoiceNote", plumbing_inputs::kScale, 1, 1},
    {op::kVoiceVelocity, "VoiceVelocity", plumbing_inputs::kScale, 1, 1},
    {op::kVoiceTrigger, "VoiceTrigger", plumbing_inputs::kScale, 1, 1},
    {op::kVoiceGate, "VoiceGate", plumbing_inputs::kScale, 1, 1},
    {op::kVoiceReserved, "VoiceReserved", plumbing_inputs::kScale, 1, 1},
};

}  // namespace exm
