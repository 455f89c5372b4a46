// StateVariableFilter: a two-integrator (Chamberlin) state-variable filter run
// twice per output sample on the same input, in a cascade of identical stages;
// the parameter word's bits mix its low-pass, high-pass and band-pass outputs.
#include "dsp/math_kernels.h"
#include "effects/filters.h"

namespace exm {
namespace {

constexpr int kMaxStages = 9;

struct Stage {
  StereoValue low, high, band;
};

struct SvfFields {
  StereoValue frequency_coefficient;  // F, the integrator gain
  StereoValue damping;                // q
  Stage stages[kMaxStages];
};
static_assert(sizeof(SvfFields) <= kSpecificSlots * 16);
static_assert(EXM_SLOT_OF(SvfFields, stages) == 6);

enum ModeBits : uint32_t { kAddLow = 1, kAddHigh = 2, kAddBand = 4, kSubtractHigh = 8 };

}  // namespace

namespace {

void svf_control(SvfFields& f, uint32_t word, StereoValue cutoff, StereoValue resonance_input) {
  StereoValue frequency = CutoffMapping(cutoff, word);
  if (svf_params::kKeyTrack.get(word) != 0) frequency = frequency * k::kHalfPi;
  const StereoValue resonance = StereoValue::both(1.0) - resonance_input;
  f.frequency_coefficient = frequency;
  f.damping = max_pd(StereoValue(), min_pd(StereoValue::from_bits(0x3FEFECC000000000), resonance));
}

// The cascade over one frame's input x.
inline StereoValue svf_frame(SvfFields& f, uint32_t word, StereoValue x) {
  // The loader keeps the stage count within the slot area; the bound keeps a
  // hand-made node there too.
  const uint32_t n = svf_params::kStages.get(word);
  const int count = n == 0 ? 1 : (2 * n < kMaxStages ? static_cast<int>(2 * n) : kMaxStages);
  const StereoValue F = f.frequency_coefficient, q = f.damping;
  for (int i = 0; i < count; ++i) {
    Stage& s = f.stages[i];
    StereoValue low = s.low, high = s.high, band = s.band;
    for (int pass = 0; pass < 2; ++pass) {
      low = band * F + low;
      high = (x - low) - q * band;
      band = high * F + band;
    }
    s.low = low;
    s.high = high;
    s.band = band;
    StereoValue y;
    if (word & kAddLow) y = y + low;
    if (word & kAddHigh) y = y + high;
    if (word & kAddBand) y = y + band;
    if (word & kSubtractHigh) y = y - high;
    x = y;
  }
  return x;
}

}  // namespace

void StateVariableFilterCompute(Node* node) {
  auto& f = node->fields<SvfFields>();
  const uint32_t word = node->param16();
  if (is_control_tick(node)) svf_control(f, word, input_out(node, 1), input_out(node, 2));
  node->out = svf_frame(f, word, input_out(node, 0));
}

void StateVariableFilterPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<SvfFields>();
  const uint32_t word = node->param16();
  svf_control(f, word, io.in[1][0], io.in[2][0]);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = svf_frame(f, word, io.in[0][k]);
  node->out = io.out[kPeriodFrames - 1];
}

}  // namespace exm
