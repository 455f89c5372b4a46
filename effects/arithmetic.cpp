#include "effects/arithmetic.h"

#include "dsp/product.h"

namespace exm {
namespace {

const StereoValue kOne = StereoValue::both(1.0);
// 32691/32768: the drive bound keeps 1 - d away from zero.
const StereoValue kDriveBound = StereoValue::from_bits(0x3FEFECC000000000);

StereoValue clamp_unit(StereoValue p) { return max_pd(neg_pd(kOne), min_pd(kOne, p)); }

void AddCompute(Node* node) { node->out = input_out(node, 1) + input_out(node, 0); }

void AddPeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[1][k] + io.in[0][k];
  node->out = io.out[kPeriodFrames - 1];
}

void MulPeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[1][k] * io.in[0][k];
  node->out = io.out[kPeriodFrames - 1];
}

void ClipCompute(Node* node) {
  const StereoValue limit = abs_pd(input_out(node, 1));
  node->out = max_pd(neg_pd(limit), min_pd(limit, input_out(node, 0)));
}

void CrossfadeCompute(Node* node) {
  const StereoValue x = input_out(node, 0);
  node->out = (input_out(node, 1) - x) * input_out(node, 2) + x;
}

struct OnePoleFields {
  StereoValue input_gain, feedback, previous_output;
};

void OnePoleCompute(Node* node) {
  auto& f = node->fields<OnePoleFields>();
  if (is_control_tick(node)) {
    const StereoValue g = clamp_unit(input_out(node, 1));
    f.input_gain = kOne - abs_pd(g);
    f.feedback = g;
  }
  node->out = f.input_gain * input_out(node, 0) + f.feedback * f.previous_output;
  f.previous_output = node->out;
}

struct OneZeroFields {
  StereoValue input_gain, history_gain, previous_input;
};

void OneZeroCompute(Node* node) {
  auto& f = node->fields<OneZeroFields>();
  if (is_control_tick(node)) {
    const StereoValue g = clamp_unit(input_out(node, 1));
    f.input_gain = kOne / (abs_pd(g) + kOne);
    f.history_gain = neg_pd(g) * f.input_gain;
  }
  const StereoValue x = input_out(node, 0);
  node->out = f.input_gain * x + f.history_gain * f.previous_input;
  f.previous_input = x;
}

struct OverdriveFields {
  StereoValue drive_factor;
};

void OverdriveCompute(Node* node) {
  auto& f = node->fields<OverdriveFields>();
  if (is_control_tick(node)) {
    const StereoValue d = max_pd(neg_pd(kDriveBound), min_pd(kDriveBound, input_out(node, 1)));
    f.drive_factor = (d + d) / (kOne - d);
  }
  const StereoValue x = input_out(node, 0);
  const StereoValue k = f.drive_factor;
  node->out = ((k + kOne) * x) / (min_pd(abs_pd(x), kOne) * k + kOne);
}

struct PanFields {
  StereoValue pan_gains;
};

void PanCompute(Node* node) {
  auto& f = node->fields<PanFields>();
  if (is_control_tick(node)) {
    const StereoValue q = max_pd(StereoValue(), min_pd(kOne, input_out(node, 1)));
    // The left gain comes from the position's right lane, the right gain from its left lane.
    f.pan_gains = sqrt_pd(_mm_unpacklo_pd(kOne - swap_lanes(q), q));
  }
  node->out = f.pan_gains * input_out(node, 0);
}

}  // namespace

std::span<const KindEntry> ArithmeticKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<MulCompute, 2>(&kMasterOutKind),
      Pulling<MulCompute, 2>(&kMulKind, nullptr, MulPeriod),
      Pulling<AddCompute, 2>(&kAddKind, nullptr, AddPeriod),
      Pulling<ClipCompute, 2>(&kClipKind),
      Pulling<CrossfadeCompute, 3>(&kCrossfadeKind),
      Pulling<OnePoleCompute, 2>(&kOnePoleKind),
      Pulling<OneZeroCompute, 2>(&kOneZeroKind),
      Pulling<OverdriveCompute, 2>(&kOverdriveKind),
      Pulling<PanCompute, 2>(&kPanKind),
  };
  return kKinds;
}

}  // namespace exm
