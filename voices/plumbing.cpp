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

// The root's pull over a control period, the engine having found that it
// pulls on every frame (ChannelRootPeriodPulls): the tick's product once a
// frame (its stamp stops a second), the follower moved at every tick. A muted
// root's later ticks find its out at 0.
void ChannelRootPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<ChannelRootFields>();
  const bool muted = node->tick == MutedChannelRootTick;
  const StereoValue coefficient = StereoValue::both(kLevelCoefficient);
  const StereoValue threshold = StereoValue::both(kActiveThreshold);
  for (int k = 0; k < kPeriodFrames; ++k) {
    StereoValue out = io.in[1][k] * io.in[0][k];
    for (int t = 0; t < io.ticks; ++t) {
      const StereoValue a = abs_pd(out);
      f.level = (f.level - a) * coefficient + a;
      f.active_mask = cmplt(threshold, f.level);
      if (muted) out = StereoValue();
    }
    io.out[k] = out;
  }
  node->out = io.out[kPeriodFrames - 1];
  if (io.aux != nullptr) {
    for (int k = 0; k < kPeriodFrames; ++k) io.aux[k] = node->aux;
  }
}

// Whether the root pulls its channel on the frames of the coming control
// period. A quiet root wakes only at a note, which the sequencer dispatches
// between blocks. An awake one stays so while a lane's follower stays above
// the threshold: each tick moves it from L to (L - a) * c + a with a >= 0,
// never below L * c save for rounding, and 0.998 lies well below c^16
// (0.99916). A root whose output stops being finite may fall quiet sooner.
int ChannelRootPeriodPulls(const Node* node, int ticks) {
  const auto& f = const_cast<Node*>(node)->fields<ChannelRootFields>();
  if (all_bits_zero(f.active_mask)) return 0;
  double bound = kActiveThreshold;
  for (int t = 0; t < ticks; ++t) bound /= 0.998;
  return f.level.left() > bound || f.level.right() > bound ? 1 : -1;
}

// Sums inputs from the last to the first (its tick pulls them in that order too). The sum
// builds up in `out` itself, so a Sum among its own inputs reads the partial sum.
void SumCompute(Node* node) {
  node->out = StereoValue();
  for (int k = node->input_count - 1; k >= 0; --k) node->out = input_out(node, k) + node->out;
}

// Each frame's sum in the order of the frame's: from the last input to the first.
void SumPeriod(Node* node, const PeriodIo& io) {
  StereoValue sum[kPeriodFrames] = {};
  for (int i = node->input_count - 1; i >= 0; --i) {
    const StereoValue* in = io.in[i];
    for (int k = 0; k < kPeriodFrames; ++k) sum[k] = in[k] + sum[k];
  }
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = sum[k];
  node->out = sum[kPeriodFrames - 1];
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

void VoiceRootPeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[0][k] * io.in[1][k];
  if (io.aux != nullptr) {
    for (int k = 0; k < kPeriodFrames; ++k) io.aux[k] = cmpneq(io.in[2][k], StereoValue());
  }
  node->out = io.out[kPeriodFrames - 1];
  node->aux = cmpneq(io.in[2][kPeriodFrames - 1], StereoValue());
}

// 1.0 per lane where the input's `aux` is set: a manager's held keys, an
// envelope that still runs.
void IsActiveCompute(Node* node) {
  node->out = and_pd(cmpneq(node->inputs[0]->aux, StereoValue()), kOne);
}

void IsActivePeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k)
    io.out[k] = and_pd(cmpneq(io.in_aux[0][k], StereoValue()), kOne);
  node->out = io.out[kPeriodFrames - 1];
}

// Reads the controller table and the scale's current output; neither a stamp nor a
// tick of its own, the scale being a constant.
void ControllerTick(Node* node) {
  node->out = controller_value(controller_params::kEntry.get(node->param16())) * input_out(node, 0);
}

// The table holds still through a control period: the sequencer writes it
// between blocks, which start on ControlTicks.
void ControllerPeriod(Node* node, const PeriodIo& io) {
  const StereoValue value = controller_value(controller_params::kEntry.get(node->param16()));
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = value * io.in[0][k];
  node->out = io.out[kPeriodFrames - 1];
}

// Opcodes 65-70 read voice slots 3-8 of the voice being evaluated, scaled.
constexpr int kFirstSlotOffset = op::kVoiceFrequency - 3;

void VoiceValueTick(Node* node) {
  node->out = current_voice().slot(node->opcode - kFirstSlotOffset) * input_out(node, 0);
}

// Of the voice's values only the trigger changes within a period: it is
// zero after the first frame.
void VoiceValuePeriod(Node* node, const PeriodIo& io) {
  const int slot = node->opcode - kFirstSlotOffset;
  const StereoValue value = current_voice().slot(slot);
  const StereoValue later = node->opcode == op::kVoiceTrigger ? StereoValue() : value;
  io.out[0] = value * io.in[0][0];
  for (int k = 1; k < kPeriodFrames; ++k) io.out[k] = later * io.in[0][k];
  node->out = io.out[kPeriodFrames - 1];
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
      [] {
        // Its tick pulls inputs 0 and 1 (a product) while the channel sounds.
        KindEntry entry{&kChannelRootKind, ChannelRootTick};
        entry.pull.first_inputs = 2;
        entry.period = ChannelRootPeriod;
        entry.period_pulls = ChannelRootPeriodPulls;
        return entry;
      }(),
      PullingLastToFirst<SumCompute>(&kChannelInstrumentsKind, SumPeriod),
      PullingLastToFirst<SumCompute>(&kSumKind, SumPeriod),
      {&kConstantKind, ConstantTick},
      Pulling<TriggerCompute, 1>(&kTriggerKind),
      Pulling<VoiceRootCompute, 3>(&kVoiceRootKind, nullptr, VoiceRootPeriod),
      Pulling<IsActiveCompute, 1>(&kIsActiveKind, nullptr, IsActivePeriod),
      Unstamped(&kControllerKind, ControllerTick, ControllerPeriod),
      Unstamped(&kVoiceValueKinds[0], VoiceValueTick, VoiceValuePeriod),
      Unstamped(&kVoiceValueKinds[1], VoiceValueTick, VoiceValuePeriod),
      Unstamped(&kVoiceValueKinds[2], VoiceValueTick, VoiceValuePeriod),
      Unstamped(&kVoiceValueKinds[3], VoiceValueTick, VoiceValuePeriod),
      Unstamped(&kVoiceValueKinds[4], VoiceValueTick, VoiceValuePeriod),
      Unstamped(&kVoiceValueKinds[5], VoiceValueTick, VoiceValuePeriod),
  };
  return kKinds;
}

}  // namespace exm
