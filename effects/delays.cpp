// Delay lines on a four-second buffer per node: `Delay` interpolates fractional
// lengths with a first-order allpass, `LinearDelay` linearly, and
// `FeedbackDelay` adds feedback through a damping low-pass, a dry/wet mix and an
// optional lane swap of the fed-back signal (ping-pong). Each lane has its own
// read index into its half of the buffer entries; lengths change on ControlTicks.
#include "effects/delays.h"

#include "dsp/note_length.h"

namespace exm {
namespace {

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kHalf = StereoValue::both(0.5);
const StereoValue kBufferLength = StereoValue::both(4.0 * 44100.0);  // N = 176400 entries
const StereoValue kMinLength = StereoValue::both(4.0);
// 32691/32768: the feedback bound keeps the echo decaying.
const StereoValue kFeedbackBound = StereoValue::from_bits(0x3FEFECC000000000);

enum class Interpolation { kLinear, kAllpass };

StereoValue clamp(StereoValue x, StereoValue high) {
  return max_pd(StereoValue(), min_pd(high, x));
}
StereoValue wrap(StereoValue x) { return x - and_pd(cmple(kBufferLength, x), kBufferLength); }

// Length in samples of `length` (input 1) under the length mode (parameter bits 0-3).
StereoValue length_in_samples(const Node* node, StereoValue length) {
  const StereoValue x = max_pd(length, StereoValue());
  switch (delay_params::kLength.get(node->param16())) {
    case 0:
      return NoteLengthLookup(x);
    case 1:
      return x * StereoValue::both(1640.0);
    case 2:
      return x * StereoValue::from_bits(0x40B60CCC00000000);  // 5644.796875, 128 ms
    case 3:
      return x * (StereoValue::both(2.0) * StereoValue::both(44100.0));
    default:
      return x;
  }
}

// Places the read index Lc - 1 samples behind the write index, with Lc the
// length clamped to [4, N - 1], and sets the interpolation for its fraction.
void DelayLengthSetup(Node* node, StereoValue input_length, Interpolation kind) {
  auto& f = node->fields<DelayFields>();
  const StereoValue length = length_in_samples(node, input_length);
  f.buffer_length = kBufferLength;
  const StereoValue n = f.buffer_length;
  const StereoValue lc = max_pd(kMinLength, min_pd(n - kOne, length));
  StereoValue p = ((n + kOne) + f.write_pos) - lc;
  if (kind == Interpolation::kLinear) {
    p = wrap(p);
    f.read_pos = floor_pd(p);
    f.interp = p - floor_pd(p);
  } else {
    p = p + kOne;
    const StereoValue whole = floor_pd(p);
    StereoValue d = (whole + kOne) - p;
    // Keep the allpass's share d in [0.5, 1.5), where its coefficient is tame.
    const StereoValue short_share = cmplt(d, kHalf);
    const StereoValue r = select(short_share, whole + kOne, whole);
    d = select(short_share, d + kOne, d);
    f.read_pos = wrap(r);
    f.interp = (kOne - d) / (d + kOne);
  }
}

// The lane halves of the entries a lane index pair points at.
struct LanePointers {
  double* left;
  double* right;
};

LanePointers entries_at(Node* node, StereoValue index) {
  auto* buffer = static_cast<double*>(node->state);
  const __m128i i = _mm_cvttpd_epi32(index);
  return {buffer + 2 * _mm_cvtsi128_si32(i), buffer + 2 * _mm_extract_epi32(i, 1) + 1};
}

StereoValue read_entry(Node* node) {
  const LanePointers at = entries_at(node, node->fields<DelayFields>().read_pos);
  return _mm_loadh_pd(_mm_load_sd(at.left), at.right);
}

void DelayWrite(Node* node, StereoValue value) {
  auto& f = node->fields<DelayFields>();
  const LanePointers at = entries_at(node, f.write_pos);
  _mm_storel_pd(at.left, value);
  _mm_storeh_pd(at.right, value);
  f.write_pos = wrap(f.write_pos + kOne);
  f.read_pos = wrap(f.read_pos + kOne);
}

// First-order allpass through the fractional part of the length.
StereoValue allpass(DelayFields& f, StereoValue x) {
  const StereoValue y = (x - f.ap_out) * f.interp + f.ap_in;
  f.ap_in = x;
  f.ap_out = y;
  return y;
}

template <class In>
StereoValue DelayFrame(Node* node, In in) {
  auto& f = node->fields<DelayFields>();
  if (in.control_tick()) DelayLengthSetup(node, in[1], Interpolation::kAllpass);
  const StereoValue x = read_entry(node);
  DelayWrite(node, in[0]);
  return allpass(f, x);
}

template <class In>
StereoValue LinearDelayFrame(Node* node, In in) {
  auto& f = node->fields<DelayFields>();
  if (in.control_tick()) DelayLengthSetup(node, in[1], Interpolation::kLinear);
  const StereoValue x0 = read_entry(node);
  DelayWrite(node, in[0]);
  const StereoValue x1 = read_entry(node);
  return (x1 - x0) * f.interp + x0;
}

template <class In>
StereoValue FeedbackDelayFrame(Node* node, In inputs) {
  auto& f = node->fields<DelayFields>();
  if (inputs.control_tick()) {
    DelayLengthSetup(node, inputs[1], Interpolation::kAllpass);
    f.damping = clamp(inputs[3], kOne);
    f.feedback = clamp(inputs[2], kFeedbackBound);
    f.mix = clamp(inputs[4], kOne);
  }
  const StereoValue in = inputs[0];
  const StereoValue y = allpass(f, read_entry(node));
  const StereoValue v = f.feedback * y + in;
  f.damp_state = (f.damp_state - v) * f.damping + v;
  const bool ping_pong = delay_params::kSwap.get(node->param16()) != 0;
  DelayWrite(node, ping_pong ? swap_lanes(f.damp_state) : f.damp_state);
  return (y - in) * f.mix + in;
}

}  // namespace

std::span<const KindEntry> DelayKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<FrameCompute<DelayFrame>, 2>(&kDelayKind, InitDelayBuffer, FramePeriod<DelayFrame>),
      Pulling<FrameCompute<FeedbackDelayFrame>, 5>(&kFeedbackDelayKind, InitDelayBuffer,
                                                   FramePeriod<FeedbackDelayFrame>),
      Pulling<FrameCompute<LinearDelayFrame>, 2>(&kLinearDelayKind, InitDelayBuffer,
                                                 FramePeriod<LinearDelayFrame>),
  };
  return kKinds;
}

}  // namespace exm
