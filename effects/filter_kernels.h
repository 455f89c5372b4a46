// What the StateVariableFilter kind and its period kernels share: the field
// layout and one stage of the cascade, written once for a StereoValue (one
// voice) and for the wider values of the kernels that run several voices'
// filters side by side (dsp/wide.h).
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

// The cascade of `stages` stages with parameter word `word` over a control
// period, for `count` voices' filters: fields[v] with the coefficients of the
// period set, input frames in[v], output frames out[v]. Several voices per
// register, one version per instruction set this build has
// (filter_kernels.cpp).
using SvfVoicesKernel = void (*)(SvfFields* const* fields, int count, uint32_t word, int stages,
                                 const StereoValue* const* in, StereoValue* const* out);
namespace avx2 {
void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out);
}
namespace avx512 {
void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out);
}

}  // namespace exm
