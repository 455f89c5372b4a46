// The stereo reverb: the input summed to mono feeds eight damped feedback combs
// in parallel, then four allpasses in series and a DC blocker. The right lane's
// line lengths differ from the left's by 23 samples, alternating from filter to
// filter, which decorrelates the channels. Width and dry/wet mix follow.
#include "effects/reverb.h"

namespace exm {
namespace {

// Filter i runs in region 11 - i of the state block; lines of lengths `kLength`
// + 23 on the left lane for even i and on the right lane for odd i.
constexpr int kFilters = 12;
constexpr int kFirstComb = 4;
constexpr int kRegionFrames = 1640;
constexpr int kSpread = 23;
constexpr int kLength[kFilters] = {225,  341,  441,  556,  1116, 1188,
                                   1277, 1356, 1422, 1491, 1557, 1617};
static_assert(kRegionFrames * kFilters * sizeof(StereoValue) == kStateBlockBytes);

// Per lane: the line length of filter i.
StereoValue lane_lengths(int i) {
  const double spread_left = i % 2 == 0 ? kSpread : 0, spread_right = i % 2 == 1 ? kSpread : 0;
  return StereoValue::pair(kLength[i] + spread_left, kLength[i] + spread_right);
}
const StereoValue kLaneLengths[kFilters] = {lane_lengths(0), lane_lengths(1),  lane_lengths(2),
                                            lane_lengths(3), lane_lengths(4),  lane_lengths(5),
                                            lane_lengths(6), lane_lengths(7),  lane_lengths(8),
                                            lane_lengths(9), lane_lengths(10), lane_lengths(11)};

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kHalf = StereoValue::both(0.5);
const StereoValue kAllpassGain = StereoValue::from_bits(0x3FE3C6A700000000);
const StereoValue kDcPole = StereoValue::from_bits(0x3FEFD18000000000);  // 16291/16384

StereoValue clamp_unit(StereoValue x) { return max_pd(StereoValue(), min_pd(kOne, x)); }

template <class In>
StereoValue ReverbFrame(Node* node, In in) {
  auto& f = node->fields<ReverbFields>();
  auto* lines = static_cast<double*>(node->state);

  const StereoValue x = in[0];
  const StereoValue mono = x + swap_lanes(x);  // L + R in both lanes
  const StereoValue g = in[1];
  const StereoValue u = max_pd((g * g) * g, StereoValue()) * mono;
  const StereoValue feedback =
      max_pd(in[2], StereoValue()) * StereoValue::both(0.28125) + StereoValue::both(0.703125);
  const StereoValue damp = clamp_unit(in[3]);

  StereoValue acc;
  for (int i = kFilters - 1; i >= 0; --i) {
    const StereoValue p = f.positions[i];
    const __m128i pi = _mm_cvttpd_epi32(p);
    const int region = kRegionFrames * (kFilters - 1 - i);
    double* left = lines + 2 * (region + _mm_cvtsi128_si32(pi));
    double* right = lines + 2 * (region + _mm_extract_epi32(pi, 1)) + 1;
    const StereoValue d = _mm_loadh_pd(_mm_load_sd(left), right);
    StereoValue written;
    if (i >= kFirstComb) {
      acc = acc + d;
      const StereoValue w = d * feedback + u;
      StereoValue& memory = f.comb_memories[i - kFirstComb];
      memory = (memory - w) * damp + w;
      written = memory;
    } else {
      const StereoValue v = d * kAllpassGain + acc;
      acc = d - v * kAllpassGain;
      written = v;
    }
    _mm_storel_pd(left, written);
    _mm_storeh_pd(right, written);
    const StereoValue next = p + kOne;
    f.positions[i] = and_pd(cmplt(next, kLaneLengths[i]), next);
  }

  const StereoValue wet = (acc - f.dc_previous_input) + node->aux * kDcPole;
  node->aux = wet;
  f.dc_previous_input = acc;

  const StereoValue width = clamp_unit(in[5]);
  const StereoValue mixed =
      ((kOne - width) * kHalf) * swap_lanes(wet) + ((width + kOne) * kHalf) * wet;
  const StereoValue mix = clamp_unit(in[4]);
  return (mixed - x) * mix + x;
}

}  // namespace

std::span<const KindEntry> ReverbKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<FrameCompute<ReverbFrame>, 6>(&kReverbKind, InitStateBlock, FramePeriod<ReverbFrame>),
  };
  return kKinds;
}

}  // namespace exm
