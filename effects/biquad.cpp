// Biquad: second-order low-pass, high-pass, band-pass, peaking and shelving
// responses from the audio EQ cookbook formulas, recomputed on ControlTicks and
// run as a cascade of identical sections in transposed direct form II.
#include <cstddef>

#include "dsp/math_kernels.h"
#include "effects/filter_kernels.h"
#include "effects/filters.h"
#include "engine/simd.h"

namespace exm {
namespace {

static_assert(sizeof(BiquadFields) == kSpecificSlots * 16);
static_assert(EXM_SLOT_OF(BiquadFields, sections) == 10);

enum Type { kLowPass = 0, kHighPass = 1, kBandPass = 2, kPeak = 6, kLowShelf = 7, kHighShelf = 8 };

bool has_response(uint32_t type) {
  return type <= kBandPass || (type >= kPeak && type <= kHighShelf);
}

void compute_coefficients(Node* node, BiquadFields& f, uint32_t word, uint32_t type) {
  const StereoValue one = StereoValue::both(1.0);
  const StereoValue half = StereoValue::both(0.5);
  const StereoValue two = StereoValue::both(2.0);

  const StereoValue m = CutoffMapping(input_out(node, 1), word);
  const StereoValue w = m * k::kPi;
  const StereoValue sn = fast_sin(w);
  const StereoValue cs = fast_sin(w + k::kHalfPi);
  const StereoValue q = fast_exp2(input_out(node, 2) * StereoValue::both(10.0));
  const StereoValue alpha = sn / (q + q);

  f.a0 = alpha + one;
  f.a2 = one - alpha;
  f.a1 = neg_pd(cs + cs);
  if (type >= kPeak) {
    const StereoValue g = (((input_out(node, 3) - StereoValue::both(0.75)) * half) * k::k128) /
                          StereoValue::both(6.0);
    const StereoValue a = fast_exp2(g);
    const StereoValue beta = (sqrt_pd(a) * sn) / q;
    const StereoValue a_plus = a + one;
    const StereoValue a_minus = a - one;
    const StereoValue p = a_plus - a_minus * cs;
    const StereoValue s = a_plus + a_minus * cs;
    switch (type) {
      case kPeak:
        f.b0 = a * alpha + one;
        f.b1 = neg_pd(cs + cs);
        f.b2 = one - a * alpha;
        f.a0 = alpha / a + one;
        f.a1 = neg_pd(cs + cs);
        f.a2 = one - alpha / a;
        break;
      case kLowShelf:
        f.b0 = (beta + p) * a;
        f.b1 = ((a_minus - a_plus * cs) * a) * two;
        f.b2 = (p - beta) * a;
        f.a0 = beta + s;
        f.a1 = neg_pd((a_minus + a_plus * cs) * two);
        f.a2 = s - beta;
        break;
      default:  // kHighShelf
        f.b0 = (beta + s) * a;
        f.b1 = neg_pd(((a_minus + a_plus * cs) * a) * two);
        f.b2 = (s - beta) * a;
        f.a0 = beta + p;
        f.a1 = (a_minus - a_plus * cs) * two;
        f.a2 = p - beta;
        break;
    }
  } else {
    const StereoValue c = one - cs;
    switch (type) {
      case kLowPass:
        f.b0 = c * half;
        f.b1 = c;
        f.b2 = c * half;
        break;
      case kHighPass:
        f.b0 = (cs + one) * half;
        f.b1 = neg_pd(cs + one);
        f.b2 = (cs + one) * half;
        break;
      default:  // kBandPass: peak gain Q
        f.b0 = sn * half;
        f.b1 = StereoValue();
        f.b2 = neg_pd(sn * half);
        break;
    }
  }
  const StereoValue r = one / f.a0;
  f.b0 = f.b0 * r;
  f.b1 = f.b1 * r;
  f.b2 = f.b2 * r;
  f.a1 = f.a1 * r;
  f.a2 = f.a2 * r;
}

}  // namespace

namespace {

bool same_bits(StereoValue a, StereoValue b) { return all_bits_zero(xor_pd(a, b)); }

// The cascade of `count` sections over one frame's input.
inline StereoValue run_sections(BiquadFields& f, int count, StereoValue x) {
  for (int i = 0; i < count; ++i) {
    BiquadSection& s = f.sections[i];
    x = biquad_section(s.s1, s.s2, f.b0, f.b1, f.b2, f.a1, f.a2, x);
  }
  return x;
}

// The loader keeps the stage count within the slot area; the bound keeps a
// hand-made node there too.
int section_count(uint32_t word) {
  const uint32_t n = biquad_params::kStages.get(word);
  return n == 0 ? 1 : (2 * n < kMaxBiquadSections ? static_cast<int>(2 * n) : kMaxBiquadSections);
}

}  // namespace

void BiquadCompute(Node* node) {
  auto& f = node->fields<BiquadFields>();
  const uint32_t word = node->param16();
  const uint32_t type = biquad_params::kType.get(word);
  // Types 3-5 have a denominator but no numerator, and 9-15 no coefficients
  // at all (normalising them would divide by zero): they stay silent.
  if (!has_response(type)) {
    node->out = StereoValue();
    return;
  }
  if (is_control_tick(node)) compute_coefficients(node, f, word, type);
  node->out = run_sections(f, section_count(word), input_out(node, 0));
}

namespace {

// The coefficients of a period from its first frame's inputs: an input
// computed in the voice holds its last frame's result until it is put back
// for a moment (a constant, shared by every voice, is left alone).
void period_coefficients(Node* node, BiquadFields& f, uint32_t word, uint32_t type,
                         const PeriodIo& io) {
  StereoValue last[kMaxInputs];
  for (int k = 1; k < node->input_count; ++k) {
    last[k] = node->inputs[k]->out;
    if (!same_bits(last[k], io.in[k][0])) node->inputs[k]->out = io.in[k][0];
  }
  compute_coefficients(node, f, word, type);
  for (int k = 1; k < node->input_count; ++k) {
    if (!same_bits(last[k], io.in[k][0])) node->inputs[k]->out = last[k];
  }
}

BiquadVoicesKernel biquad_voices_kernel() {
  switch (ActiveSimdPath()) {
#if EXM_WIDE_KERNELS
    case SimdPath::kAvx512:
      return avx512::BiquadVoices;
    case SimdPath::kAvx2:
      return avx2::BiquadVoices;
#endif
    default:
      return nullptr;
  }
}

}  // namespace

void BiquadPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<BiquadFields>();
  const uint32_t word = node->param16();
  const uint32_t type = biquad_params::kType.get(word);
  if (!has_response(type)) {
    for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = StereoValue();
    node->out = StereoValue();
    return;
  }
  period_coefficients(node, f, word, type, io);
  const int count = section_count(word);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = run_sections(f, count, io.in[0][k]);
  node->out = io.out[kPeriodFrames - 1];
}

void BiquadBatch(Node* const* nodes, const PeriodIo* io, int count) {
  const uint32_t word = nodes[0]->param16();
  const uint32_t type = biquad_params::kType.get(word);
  const BiquadVoicesKernel kernel = biquad_voices_kernel();
  if (kernel == nullptr || !has_response(type)) {
    for (int v = 0; v < count; ++v) BiquadPeriod(nodes[v], io[v]);
    return;
  }
  BiquadFields* fields[kMaxPeriodBatch];
  const StereoValue* in[kMaxPeriodBatch];
  StereoValue* out[kMaxPeriodBatch];
  for (int v = 0; v < count; ++v) {
    fields[v] = &nodes[v]->fields<BiquadFields>();
    // A key-tracking cutoff reads the voice's frequency.
    set_current_voice(io[v].voice);
    period_coefficients(nodes[v], *fields[v], word, type, io[v]);
    in[v] = io[v].in[0];
    out[v] = io[v].out;
  }
  kernel(fields, count, section_count(word), in, out);
  for (int v = 0; v < count; ++v) nodes[v]->out = io[v].out[kPeriodFrames - 1];
}

}  // namespace exm
