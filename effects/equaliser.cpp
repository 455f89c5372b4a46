// ThreeBandEq: two fixed four-pole low-pass cascades split the input into low,
// mid (their difference) and high (the input three frames late minus the upper
// cascade) bands, which are mixed back with three gains.
#include "dsp/math_kernels.h"
#include "effects/filters.h"

namespace exm {
namespace {

struct EqFields {
  StereoValue low_gain, mid_gain, high_gain;
  StereoValue low_split;
  StereoValue low_poles[4];
  StereoValue high_split;
  StereoValue high_poles[4];
  StereoValue history[3];  // the input one, two and three frames ago
};
static_assert(sizeof(EqFields) == 16 * 16);

// 2 sin(pi f / 48000) for f = 880 Hz and 5000 Hz; at 44100 Hz they place the
// splits near 808.5 Hz and 4593.75 Hz.
const StereoValue kLowSplit = StereoValue::from_bits(0x3FBD79083A6F4F8D);
const StereoValue kHighSplit = StereoValue::from_bits(0x3FE49276D5C7BB48);

// 0.75 is unity; 1/128 of input is a factor 2^(1/6).
StereoValue band_gain(StereoValue v) {
  return fast_exp2(((v - StereoValue::both(0.75)) * k::k128) / StereoValue::both(6.0));
}

StereoValue run_cascade(StereoValue (&poles)[4], StereoValue f, StereoValue x) {
  for (StereoValue& p : poles) {
    p = (x - p) * f + p;
    x = p;
  }
  return x;
}

template <class In>
StereoValue ThreeBandEqFrame(Node* node, In in) {
  auto& f = node->fields<EqFields>();
  if (in.control_tick()) {
    f.low_gain = band_gain(in[1]);
    f.mid_gain = band_gain(in[2]);
    f.high_gain = band_gain(in[3]);
    f.low_split = kLowSplit;
    f.high_split = kHighSplit;
  }
  const StereoValue x = in[0];
  const StereoValue l = run_cascade(f.low_poles, f.low_split, x);
  const StereoValue h = run_cascade(f.high_poles, f.high_split, x);
  const StereoValue d = f.history[2];
  const StereoValue out = ((h - l) * f.mid_gain + f.low_gain * l) + (d - h) * f.high_gain;
  f.history[2] = f.history[1];
  f.history[1] = f.history[0];
  f.history[0] = x;
  return out;
}

}  // namespace

void ThreeBandEqCompute(Node* node) { FrameCompute<ThreeBandEqFrame>(node); }
void ThreeBandEqPeriod(Node* node, const PeriodIo& io) { FramePeriod<ThreeBandEqFrame>(node, io); }

}  // namespace exm
