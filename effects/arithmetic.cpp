/*
 * Implements the arithmetic and light tone-shaping kinds and lists them in ArithmeticKinds. Each
 * frame function is a template on its input view, so one body serves both FrameCompute, run per
 * sample, and FramePeriod, run over a control period's frames. Filter, drive and pan kinds keep
 * their state in node->fields<...>(). They recompute their coefficients only when
 * in.control_tick() is true and hold them until the next tick.
 */
#include "effects/arithmetic.h"

#include "dsp/product.h"

namespace exm {
namespace {

const StereoValue kOne = StereoValue::both(1.0);
// 32691/32768: the drive bound keeps 1 - d away from zero.
const StereoValue kDriveBound = StereoValue::from_bits(0x3FEFECC000000000);

// Bounds each lane to [-1, 1] before a coefficient is built from it.
StereoValue clamp_unit(StereoValue p) { return max_pd(neg_pd(kOne), min_pd(kOne, p)); }

// Input 1 plus input 0, in that order, like MulCompute.
void AddCompute(Node* node) { node->out = input_out(node, 1) + input_out(node, 0); }

void AddPeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[1][k] + io.in[0][k];
  // Leaves out at the period's last frame, so a later reader of out sees what the frame path would
  // have left there.
  node->out = io.out[kPeriodFrames - 1];
}

void MulPeriod(Node* node, const PeriodIo& io) {
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[1][k] * io.in[0][k];
  node->out = io.out[kPeriodFrames - 1];
}

template <class In>
StereoValue ClipFrame(Node*, In in) {
  // The limit's sign is dropped: a limit of -0.5 with a signal of 0.8 gives 0.5.
  const StereoValue limit = abs_pd(in[1]);
  return max_pd(neg_pd(limit), min_pd(limit, in[0]));
}

template <class In>
StereoValue CrossfadeFrame(Node*, In in) {
  const StereoValue x = in[0];
  // This is x + (second - x) * blend. With first 0.2, second 1 and blend 0.25 it gives 0.8 * 0.25
  // + 0.2 = 0.4.
  return (in[1] - x) * in[2] + x;
}

struct OnePoleFields {
  StereoValue input_gain, feedback, previous_output;
};

template <class In>
StereoValue OnePoleFrame(Node* node, In in) {
  auto& f = node->fields<OnePoleFields>();
  if (in.control_tick()) {
    const StereoValue g = clamp_unit(in[1]);
    // With gain 1 - |g| and feedback g, a steady input gives an equal output for g in [0, 1). For
    // g = 0.5, y = 0.5x + 0.5y_prev.
    f.input_gain = kOne - abs_pd(g);
    f.feedback = g;
  }
  f.previous_output = f.input_gain * in[0] + f.feedback * f.previous_output;
  return f.previous_output;
}

struct OneZeroFields {
  StereoValue input_gain, history_gain, previous_input;
};

template <class In>
StereoValue OneZeroFrame(Node* node, In in) {
  auto& f = node->fields<OneZeroFields>();
  if (in.control_tick()) {
    const StereoValue g = clamp_unit(in[1]);
    // The output is (x - g * x_prev) / (1 + |g|). For g above 0, an input alternating at Nyquist
    // passes at unity: (1 + g) / (1 + g).
    f.input_gain = kOne / (abs_pd(g) + kOne);
    f.history_gain = neg_pd(g) * f.input_gain;
  }
  const StereoValue x = in[0];
  const StereoValue out = f.input_gain * x + f.history_gain * f.previous_input;
  f.previous_input = x;
  return out;
}

struct OverdriveFields {
  StereoValue drive_factor;
};

template <class In>
StereoValue OverdriveFrame(Node* node, In in) {
  auto& f = node->fields<OverdriveFields>();
  if (in.control_tick()) {
    const StereoValue d = max_pd(neg_pd(kDriveBound), min_pd(kDriveBound, in[1]));
    // With d = 0.5, k = 2. An input of 0.5 gives 1.5 * 0.5 / (2 * 0.5 + 1) = 0.75, and any |x| of
    // 1 or more reaches (k + 1)x / (k + 1) = x.
    f.drive_factor = (d + d) / (kOne - d);
  }
  const StereoValue x = in[0];
  const StereoValue k = f.drive_factor;
  return ((k + kOne) * x) / (min_pd(abs_pd(x), kOne) * k + kOne);
}

struct PanFields {
  StereoValue pan_gains;
};

template <class In>
StereoValue PanFrame(Node* node, In in) {
  auto& f = node->fields<PanFields>();
  if (in.control_tick()) {
    const StereoValue q = max_pd(StereoValue(), min_pd(kOne, in[1]));
    // The left gain comes from the position's right lane, the right gain from its left lane.
    f.pan_gains = sqrt_pd(_mm_unpacklo_pd(kOne - swap_lanes(q), q));
  }
  return f.pan_gains * in[0];
}

// A kind whose frame is `Frame`, pulling inputs 0 .. Inputs - 1.
template <StereoValue (*Frame)(Node*, FrameInputs), StereoValue (*Period)(Node*, PeriodFrameInputs),
          int Inputs>
constexpr KindEntry Framed(const KindDesc* desc) {
  // The same template serves both paths, and no init function is given.
  return Pulling<FrameCompute<Frame>, Inputs>(desc, nullptr, FramePeriod<Period>);
}

}  // namespace

std::span<const KindEntry> ArithmeticKinds() {
  // MasterOut and Mul share the same compute and period functions.
  static constexpr KindEntry kKinds[] = {
      Pulling<MulCompute, 2>(&kMasterOutKind, nullptr, MulPeriod),
      Pulling<MulCompute, 2>(&kMulKind, nullptr, MulPeriod),
      Pulling<AddCompute, 2>(&kAddKind, nullptr, AddPeriod),
      Framed<ClipFrame, ClipFrame, 2>(&kClipKind),
      Framed<CrossfadeFrame, CrossfadeFrame, 3>(&kCrossfadeKind),
      Framed<OnePoleFrame, OnePoleFrame, 2>(&kOnePoleKind),
      Framed<OneZeroFrame, OneZeroFrame, 2>(&kOneZeroKind),
      Framed<OverdriveFrame, OverdriveFrame, 2>(&kOverdriveKind),
      Framed<PanFrame, PanFrame, 2>(&kPanKind),
  };
  return kKinds;
}

}  // namespace exm
