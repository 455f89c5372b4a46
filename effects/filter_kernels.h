// What the StateVariableFilter and Biquad kinds and their period kernels
// share: the field layouts and one stage or section of the cascades, written
// once for a StereoValue (one voice) and for the wider values of the kernels
// that run several voices' filters side by side (dsp/wide.h).
#pragma once

#include <cstdint>

#include "engine/stereo.h"

namespace exm {

constexpr int kMaxSvfStages = 9;

struct SvfStage {
  StereoValue low, high, band;
};

struct SvfFields {
  StereoValue frequency_coefficient;  // F, the integrator gain
  StereoValue damping;                // q
  SvfStage stages[kMaxSvfStages];
};

enum SvfModeBits : uint32_t {
  kSvfAddLow = 1,
  kSvfAddHigh = 2,
  kSvfAddBand = 4,
  kSvfSubtractHigh = 8
};

// One stage over one frame's input x: two passes of the integrators, then
// the outputs the parameter word mixes.
template <class Value>
inline Value svf_stage(Value& low, Value& high, Value& band, Value F, Value q, Value x,
                       uint32_t word) {
  for (int pass = 0; pass < 2; ++pass) {
    low = band * F + low;
    high = (x - low) - q * band;
    band = high * F + band;
  }
  Value y;
  if (word & kSvfAddLow) y = y + low;
  if (word & kSvfAddHigh) y = y + high;
  if (word & kSvfAddBand) y = y + band;
  if (word & kSvfSubtractHigh) y = y - high;
  return y;
}

constexpr int kMaxBiquadSections = 13;

struct BiquadSection {
  StereoValue s1, s2;
};

struct BiquadFields {
  StereoValue b0, b1, b2, a0, a1, a2;  // b0 b1 b2 a1 a2 divided by a0
  BiquadSection sections[kMaxBiquadSections];
};

// One section in transposed direct form II over one frame's input x.
template <class Value>
inline Value biquad_section(Value& s1, Value& s2, Value b0, Value b1, Value b2, Value a1, Value a2,
                            Value x) {
  const Value y = b0 * x + s1;
  s1 = (b1 * x - y * a1) + s2;
  s2 = b2 * x - y * a2;
  return y;
}

// The cascade of `stages` stages with parameter word `word` over a control
// period, for `count` voices' filters: fields[v] with the coefficients of the
// period set, input frames in[v], output frames out[v]. Several voices per
// register, one version per instruction set this build has
// (filter_kernels.cpp).
using SvfVoicesKernel = void (*)(SvfFields* const* fields, int count, uint32_t word, int stages,
                                 const StereoValue* const* in, StereoValue* const* out);
// The same for `sections` biquad sections with the coefficients of the
// period set.
using BiquadVoicesKernel = void (*)(BiquadFields* const* fields, int count, int sections,
                                    const StereoValue* const* in, StereoValue* const* out);
namespace avx2 {
void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out);
void BiquadVoices(BiquadFields* const* fields, int count, int sections,
                  const StereoValue* const* in, StereoValue* const* out);
}  // namespace avx2
namespace avx512 {
void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out);
void BiquadVoices(BiquadFields* const* fields, int count, int sections,
                  const StereoValue* const* in, StereoValue* const* out);
}  // namespace avx512

}  // namespace exm
