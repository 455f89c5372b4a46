#include "voices/plumbing.h"

#include <fmt/format.h>

#include "dsp/product.h"
#include "voices/channel.h"
#include "voices/voice.h"

namespace exm {

namespace {

void ChannelRootTick(Node* node) {
  auto& f = node->fields<ChannelRootFields>();
  if (all_bits_zero(f.active_mask)) return;
  MulTick(node);
  const StereoValue a = abs_pd(node->out);
  f.level = (f.level - a) * StereoValue::both(kLevelCoefficient) + a;
  f.active_mask = cmplt(StereoValue::both(kActiveThreshold), f.level);
}

// A muted channel runs as before (its voices live and end as they would) but
// outputs 0, so every reader of the channel, a sidechain included, hears it muted.
void MutedChannelRootTick(Node* node) {
  ChannelRootTick(node);
  node->out = StereoValue();
}

// Sums inputs from the last to the first (its tick pulls them in that order too). The sum
// builds up in `out` itself, so a Sum among its own inputs reads the partial sum.
void SumCompute(Node* node) {
  node->out = StereoValue();
  for (int k = node->input_count - 1; k >= 0; --k) node->out = input_out(node, k) + node->out;
}

void ConstantTick(Node*) {}

struct TriggerFields {
  StereoValue latched;
};

void TriggerCompute(Node* node) {
  auto& f = node->fields<TriggerFields>();
  const StereoValue x = input_out(node, 0);
  const StereoValue one = StereoValue::both(1.0);
  const StereoValue half = StereoValue::both(0.5);
  const StereoValue rising = and_pd(cmpeq(f.latched, StereoValue()), cmple(half, x));
  f.latched = or_pd(f.latched, and_pd(rising, one));
  node->out = and_pd(rising, one);
  f.latched = andnot_pd(cmplt(x, half), f.latched);
}

const StereoValue kOne = StereoValue::both(1.0);

// The top of a voice's subgraph: its signal times its amplitude, and in `aux`
// whether the voice is still alive (a NaN counts as alive, -0.0 does not).
void VoiceRootCompute(Node* node) {
  node->out = input_out(node, 0) * input_out(node, 1);
  node->aux = cmpneq(input_out(node, 2), StereoValue());
}

// 1.0 per lane where the input's `aux` is set: a manager's held keys, an
// envelope that still runs.
void IsActiveCompute(Node* node) {
  node->out = and_pd(cmpneq(node->inputs[0]->aux, StereoValue()), kOne);
}

// Reads the controller table and the scale's current output; neither a stamp nor a
// tick of its own, the scale being a constant.
void ControllerTick(Node* node) {
  node->out = controller_value(controller_params::kEntry.get(node->param16())) * input_out(node, 0);
}

// Opcodes 65-70 read voice slots 3-8 of the voice being evaluated, scaled.
void VoiceValueTick(Node* node) {
  constexpr int kFirstSlotOffset = op::kVoiceFrequency - 3;
  node->out = current_voice().slot(node->opcode - kFirstSlotOffset) * input_out(node, 0);
}

}  // namespace

void ChannelRootTakeNote(Node* channel_root, int, int, bool) { WakeChannel(channel_root); }

void MuteChannelRoot(Node* channel_root) { channel_root->tick = MutedChannelRootTick; }

std::string ValidateController(const NodeImage& node) {
  constexpr uint32_t kEntries = kChannels * kControllers;
  if (node.params[0] >= kEntries)
    return fmt::format(
        "controller entry {} lies beyond the table of {} (channel * 128 + "
        "controller)",
        node.params[0], kEntries);
  return {};
}

std::span<const KindEntry> PlumbingKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kChannelRootKind, ChannelRootTick},
      PullingLastToFirst<SumCompute>(&kChannelInstrumentsKind),
      PullingLastToFirst<SumCompute>(&kSumKind),
      {&kConstantKind, ConstantTick},
      Pulling<TriggerCompute, 1>(&kTriggerKind),
      Pulling<VoiceRootCompute, 3>(&kVoiceRootKind),
      Pulling<IsActiveCompute, 1>(&kIsActiveKind),
      Unstamped(&kControllerKind, ControllerTick),
      Unstamped(&kVoiceValueKinds[0], VoiceValueTick),
      Unstamped(&kVoiceValueKinds[1], VoiceValueTick),
      Unstamped(&kVoiceValueKinds[2], VoiceValueTick),
      Unstamped(&kVoiceValueKinds[3], VoiceValueTick),
      Unstamped(&kVoiceValueKinds[4], VoiceValueTick),
      Unstamped(&kVoiceValueKinds[5], VoiceValueTick),
  };
  return kKinds;
}

}  // namespace exm
