// FormantFilter: five two-pole resonators in parallel, tuned to the formants of
// one row of a vowel table. Each node builds the coefficients of all rows into
// a block of its own at its first evaluation.
#include <cstdint>

#include "dsp/math_kernels.h"
#include "effects/filters.h"
#include "engine/engine.h"

namespace exm {
namespace {

constexpr int kRows = 25;
constexpr int kFormants = 5;

// Per row: five attenuations (level units, 6 per doubling), five bandwidths in
// Hz, five frequencies in Hz. Five voices from the highest, each with the
// vowels a e i o u.
struct VowelRow {
  int16_t attenuation[kFormants];
  int16_t bandwidth[kFormants];
  int16_t frequency[kFormants];
};

constexpr VowelRow VowelTable[kRows] = {
    {{0, 6, 32, 20, 50}, {80, 90, 120, 130, 140}, {800, 1150, 2900, 3900, 4950}},
    {{0, 20, 15, 40, 56}, {60, 100, 120, 150, 200}, {350, 2000, 2800, 3600, 4950}},
    {{0, 12, 26, 26, 44}, {60, 90, 100, 120, 120}, {270, 2140, 2950, 3900, 4950}},
    {{0, 11, 22, 22, 50}, {70, 80, 100, 130, 135}, {450, 800, 2830, 3800, 4950}},
    {{0, 16, 35, 40, 60}, {50, 60, 170, 180, 200}, {325, 700, 2700, 3800, 4950}},
    {{0, 4, 20, 36, 60}, {80, 90, 120, 130, 140}, {800, 1150, 2800, 3500, 4950}},
    {{0, 24, 30, 35, 60}, {60, 80, 120, 150, 200}, {400, 1600, 2700, 3300, 4950}},
    {{0, 20, 30, 36, 60}, {50, 100, 120, 150, 200}, {350, 1700, 2700, 3700, 4950}},
    {{0, 9, 16, 28, 55}, {70, 80, 100, 130, 135}, {450, 800, 2830, 3500, 4950}},
    {{0, 12, 30, 40, 64}, {50, 60, 170, 180, 200}, {325, 700, 2530, 3500, 4950}},
    {{0, 6, 23, 24, 38}, {80, 90, 120, 130, 140}, {660, 1120, 2750, 3000, 3350}},
    {{0, 14, 18, 20, 20}, {70, 80, 100, 120, 120}, {440, 1800, 2700, 3000, 3300}},
    {{0, 24, 24, 36, 36}, {40, 90, 100, 120, 120}, {270, 1850, 2900, 3350, 3590}},
    {{0, 10, 26, 22, 34}, {40, 80, 100, 120, 120}, {430, 820, 2700, 3000, 3300}},
    {{0, 20, 23, 30, 34}, {40, 60, 100, 120, 120}, {370, 630, 2750, 3000, 3400}},
    {{0, 6, 7, 8, 22}, {80, 90, 120, 130, 140}, {650, 1080, 2650, 2900, 3250}},
    {{0, 14, 12, 14, 20}, {70, 80, 100, 120, 120}, {400, 1700, 2600, 3200, 3850}},
    {{0, 15, 18, 20, 30}, {40, 90, 100, 120, 120}, {290, 1870, 2800, 3250, 3540}},
    {{0, 10, 12, 12, 26}, {40, 80, 100, 120, 120}, {400, 800, 2600, 2800, 3000}},
    {{0, 20, 17, 14, 26}, {40, 60, 100, 120, 120}, {350, 600, 2700, 2900, 3300}},
    {{0, 7, 9, 9, 20}, {60, 70, 110, 120, 130}, {600, 1040, 2250, 2450, 2750}},
    {{0, 12, 9, 12, 18}, {40, 80, 100, 120, 120}, {400, 1620, 2400, 2800, 3100}},
    {{0, 30, 16, 22, 28}, {60, 90, 100, 120, 120}, {250, 1750, 2600, 3050, 3340}},
    {{0, 11, 21, 20, 40}, {40, 80, 100, 120, 120}, {400, 750, 2400, 2600, 2900}},
    {{0, 20, 32, 28, 36}, {40, 80, 100, 120, 120}, {350, 600, 2400, 2675, 2950}},
};

struct FormantResonator {
  StereoValue b0;      // input gain
  StereoValue a1, a2;  // feedback
  StereoValue y1, y2;  // the previous two outputs
};
constexpr size_t kBlockBytes = sizeof(FormantResonator) * kRows * kFormants;
static_assert(kBlockBytes == 10000);

void build_resonators(FormantResonator* block) {
  const StereoValue one = StereoValue::both(1.0);
  const StereoValue rate = k::k44100;
  const StereoValue log2_e = StereoValue::from_bits(0x3FF71547652B0000);
  for (int v = 0; v < kRows; ++v) {
    for (int k = 0; k < kFormants; ++k) {
      const StereoValue attenuation = StereoValue::both(VowelTable[v].attenuation[k]);
      const StereoValue bandwidth = StereoValue::both(VowelTable[v].bandwidth[k]);
      const StereoValue frequency = StereoValue::both(VowelTable[v].frequency[k]);
      FormantResonator& res = block[v * kFormants + k];
      // Pole radius exp(-pi W / 44100), and the cosine of the formant's angle.
      const StereoValue r = fast_exp2(neg_pd((bandwidth * k::kPi) / rate) * log2_e);
      res.a2 = neg_pd(r * r);
      const StereoValue cs = fast_sin((frequency * k::kTwoPi) / rate + k::kHalfPi);
      res.a1 = (r * StereoValue::both(2.0)) * cs;
      // Gain at zero frequency: 2^(-A/6).
      res.b0 = fast_exp2(neg_pd(attenuation) / StereoValue::both(6.0)) * ((one - res.a1) - res.a2);
    }
  }
}

}  // namespace

void FormantFilterCompute(Node* node) {
  if (all_bits_zero(node->aux)) {
    node->aux = StereoValue::both(1.0);
    node->state = AllocateBlock(kBlockBytes);
    build_resonators(static_cast<FormantResonator*>(node->state));
  }
  const uint32_t row = node->param16();
  // The loader rejects rows beyond the table; a hand-made node stays silent.
  if (row >= kRows) {
    node->out = StereoValue();
    return;
  }
  FormantResonator* res = static_cast<FormantResonator*>(node->state) + row * kFormants;
  const StereoValue x = input_out(node, 0);
  const StereoValue g = input_out(node, 1);
  StereoValue out;
  for (int k = 0; k < kFormants; ++k) {
    const StereoValue y = (res[k].a1 * res[k].y1 + res[k].b0 * x) + res[k].a2 * res[k].y2;
    res[k].y2 = res[k].y1;
    res[k].y1 = y;
    out = g * y + out;
  }
  node->out = out;
}

}  // namespace exm
