// The engine's own sine, exp2, log2 and noise kernels. Their exact operations
// are part of the sound: each is a fixed, branch-free sequence on both lanes,
// meant to run under the render thread's floating-point mode.
#pragma once

#include <cstdint>

#include "dsp/fast_sin.h"
#include "engine/engine.h"
#include "engine/random_state.h"
#include "engine/stereo.h"

namespace exm {

// Stored constants; several are shortened, and these bit patterns are the values.
namespace k {
inline const StereoValue kSemitoneFactor = StereoValue::from_bits(0x3FB5555500000000);  // ~1/12
inline const StereoValue k128 = StereoValue::from_bits(0x4060000000000000);
inline const StereoValue k440 = StereoValue::from_bits(0x407B800000000000);
inline const StereoValue k44100 = StereoValue::from_bits(0x40E5888000000000);
inline const StereoValue k60 = StereoValue::from_bits(0x404E000000000000);
inline const StereoValue k32768 = StereoValue::from_bits(0x40E0000000000000);
inline const StereoValue kPi = StereoValue::from_bits(0x400921FB54440000);
inline const StereoValue kTwoPi = StereoValue::from_bits(0x401921FB54440000);
inline const StereoValue kHalfPi = StereoValue::from_bits(0x3FF921FB54440000);
}  // namespace k

// Multiplicative congruential noise, modulus 2^32: each lane s = s * 16007,
// output s * 2^-31 in [-1, 1). Advances both lanes of the engine's shared
// noise state (EngineState::RandomState) on every call.
inline StereoValue random_pair() {
  __m128i& state = engine().RandomState;
  state = _mm_mullo_epi32(state, _mm_set1_epi32(16007));
  const __m128i lanes = _mm_shuffle_epi32(state, _MM_SHUFFLE(3, 2, 2, 0));
  return _mm_mul_pd(_mm_cvtepi32_pd(lanes), _mm_set1_pd(0x1p-31));
}

// 2^x: integer part by truncation, degree-6 polynomial of the fraction.
inline StereoValue fast_exp2(StereoValue x) {
  const __m128i i = _mm_cvttpd_epi32(x);
  const StereoValue f = x - StereoValue(_mm_cvtepi32_pd(i));
  StereoValue p = StereoValue::from_bits(0x3F24454D39280000);
  p = p * f + StereoValue::from_bits(0x3F55F2647A3F0000);
  p = p * f + StereoValue::from_bits(0x3F83B29F76FB0000);
  p = p * f + StereoValue::from_bits(0x3FAC6AF147D00000);
  p = p * f + StereoValue::from_bits(0x3FCEBFBE08380000);
  p = p * f + StereoValue::from_bits(0x3FE62E4309740000);
  p = p * f + StereoValue::from_bits(0x3FEFFFFFFFFC0000);
  const __m128i exponent = _mm_slli_epi32(_mm_add_epi32(i, _mm_set1_epi32(1023)), 20);
  const __m128d scale = _mm_castsi128_pd(_mm_unpacklo_epi32(_mm_setzero_si128(), exponent));
  return p * StereoValue(scale);
}

// log2(x) for positive x: exponent plus a series in z = (m - 1) / (m + 1).
inline StereoValue fast_log2(StereoValue x) {
  const __m128i bits = _mm_castpd_si128(x);
  const __m128i mantissa_mask = _mm_srli_epi64(_mm_set1_epi32(-1), 12);
  const StereoValue one = StereoValue::both(1.0);
  const StereoValue m = or_pd(_mm_castsi128_pd(_mm_and_si128(bits, mantissa_mask)), one);
  const __m128i shifted = _mm_srli_epi64(bits, 52);
  const __m128i biased =
      _mm_sub_epi32(_mm_shuffle_epi32(shifted, _MM_SHUFFLE(3, 2, 2, 0)), _mm_set1_epi32(1023));
  const StereoValue e = _mm_cvtepi32_pd(biased);
  const StereoValue z = (m - one) / (m + one);
  const StereoValue w = z * z;
  StereoValue p = StereoValue::from_bits(0x3FDA4D85828B0000);
  p = p * w + StereoValue::from_bits(0x3FD9BCEA5A080000);
  p = p * w + StereoValue::from_bits(0x3FE27B4A71C10000);
  p = p * w + StereoValue::from_bits(0x3FEEC6F7388F0000);
  p = p * w + StereoValue::from_bits(0x400715476B5A0000);
  return p * z + e;
}

}  // namespace exm
