// The waveshaper (rational soft clip, hard clip, sine curve) and the compressor
// (log-domain detector, attack/release follower, compression above or expansion
// below a threshold). Curve and time constants are derived on ControlTicks.
#include "effects/dynamics.h"

#include "dsp/math_kernels.h"

namespace exm {
namespace {

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kSix = StereoValue::both(6.0);
const StereoValue kThreeQuarters = StereoValue::both(0.75);
const StereoValue k128 = StereoValue::from_bits(0x4060000000000000);
// The stored 1e-5: keeps the sine curve's factor and the detector's magnitude off zero.
const StereoValue kTiny = StereoValue::from_bits(0x3EE4F8B600000000);
// 32691/32768: the soft clipper's drive bound keeps 1 - s away from zero.
const StereoValue kDriveBound = StereoValue::from_bits(0x3FEFECC000000000);
// The stored 0.1 of the sine curve.
const StereoValue kSineOffset = StereoValue::from_bits(0x3FB9999A00000000);

enum ShaperMode : uint16_t { kSoftClip = 0, kHardClip = 3, kSineCurve = 4 };

template <class In>
StereoValue ShaperFrame(Node* node, In in) {
  auto& f = node->fields<ShaperFields>();
  const uint16_t mode = node->param16();
  if (in.control_tick()) {
    // The gain input sets the working level: 1/128 is a factor 2^(1/6), about 1 dB.
    const StereoValue g = fast_exp2(((in[2] - kThreeQuarters) * k128) / kSix);
    f.post_gain = g;
    f.pre_gain = kOne / g;
    const StereoValue d = max_pd(in[1], StereoValue());
    if (mode == kSoftClip) {
      const StereoValue s = sqrt_pd(min_pd(d, kDriveBound));
      f.curve_factor = (s + s) / (kOne - s);
    } else if (mode == kHardClip) {
      f.curve_factor = fast_exp2(neg_pd((d * d) * StereoValue::both(8.0)));
    } else if (mode == kSineCurve) {
      const StereoValue a = (d * d) * StereoValue::both(32.0) + kTiny;
      f.curve_factor = a;
      // Factors of 1 and more share one fixed output scale.
      f.curve_normaliser =
          select(cmplt(a, kOne), kOne / (fast_sin(a) + kSineOffset), kOne / (kSineOffset + kOne));
    }
  }
  const StereoValue u = f.pre_gain * in[0];
  const StereoValue k = f.curve_factor;
  StereoValue y;
  switch (mode) {
    case kSoftClip:
      y = ((k + kOne) * u) / (abs_pd(u) * k + kOne);
      break;
    case kHardClip: {
      const StereoValue sign = select(cmplt(StereoValue(), u), kOne, neg_pd(kOne));
      y = select(cmplt(k, abs_pd(u)), sign, u / k);
      break;
    }
    case kSineCurve:
      y = f.curve_normaliser * fast_sin(((k + kSineOffset) - k * u) * u);
      break;
    default:
      break;  // no curve: silence
  }
  return f.post_gain * y;
}

// ln 0.01, 44100 * 0.128 and log2 e as stored.
const StereoValue kLn001 = StereoValue::from_bits(0xC0126BB1BBB50000);
const StereoValue kAttackSamples = StereoValue::from_bits(0x40B60CCC00000000);
const StereoValue kLog2E = StereoValue::from_bits(0x3FF71547652B0000);

template <class In>
StereoValue CompressorFrame(Node* node, In in) {
  auto& f = node->fields<CompressorFields>();
  if (in.control_tick()) {
    // exp(ln 0.01 / N): 99 % of the way to a new level in N samples.
    f.attack_coefficient = fast_exp2((kLn001 / (max_pd(in[4], kTiny) * kAttackSamples)) * kLog2E);
    f.release_coefficient = fast_exp2(
        (kLn001 / ((max_pd(in[5], kTiny) * kAttackSamples) * StereoValue::both(10.0))) * kLog2E);
    f.slope = fast_exp2(in[3] * kSix);
    f.threshold = (in[2] - kThreeQuarters) * k128;
  }
  const StereoValue level = DetectorLevel(in[1]);
  const StereoValue k =
      select(cmplt(f.level_envelope, level), f.attack_coefficient, f.release_coefficient);
  f.level_envelope = (f.level_envelope - level) * k + level;
  const StereoValue over = f.level_envelope - f.threshold;
  // Compression above the threshold for slopes up to 1, expansion below it for
  // steeper slopes: the gain applies where both tests agree.
  const StereoValue above = cmplt(StereoValue(), over);
  const StereoValue compressing = cmple(f.slope, kOne);
  const StereoValue applies = xor_pd(xor_pd(above, compressing), all_ones());
  StereoValue gain = kOne;
  if (any_lane(applies)) {
    gain = select(applies, fast_exp2(((f.slope - kOne) * over) / kSix), kOne);
  }
  return in[0] * gain;
}

}  // namespace

StereoValue DetectorLevel(StereoValue value) { return kSix * fast_log2(abs_pd(value) + kTiny); }

std::span<const KindEntry> DynamicsKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<FrameCompute<ShaperFrame>, 3>(&kShaperKind, nullptr, FramePeriod<ShaperFrame>),
      Pulling<FrameCompute<CompressorFrame>, 6>(&kCompressorKind, nullptr,
                                                FramePeriod<CompressorFrame>),
  };
  return kKinds;
}

}  // namespace exm
