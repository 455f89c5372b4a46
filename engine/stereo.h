// StereoValue: a pair of doubles (left, right) kept in one SSE register, and the
// small set of two-lane operations node code is written with. Every operation
// acts on both lanes with one instruction; masks are __m128d with all bits set
// in a true lane.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

#if defined(__wasm__)
#include "engine/toward_zero.h"
#endif

namespace exm {

struct alignas(16) StereoValue {
  __m128d v;

  StereoValue() : v(_mm_setzero_pd()) {}
  StereoValue(__m128d x) : v(x) {}        // NOLINT(google-explicit-constructor)
  operator __m128d() const { return v; }  // NOLINT(google-explicit-constructor)

  static StereoValue both(double x) { return _mm_set1_pd(x); }
  static StereoValue pair(double left, double right) { return _mm_set_pd(right, left); }
  static StereoValue from_bits(uint64_t bits) { return both(std::bit_cast<double>(bits)); }

  double left() const { return _mm_cvtsd_f64(v); }
  double right() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

static_assert(sizeof(StereoValue) == 16 && alignof(StereoValue) == 16);

#if defined(__wasm__)
// No rounding mode to set there: the render mode's results are emulated.
inline StereoValue operator+(StereoValue a, StereoValue b) { return toward_zero::add(a, b); }
inline StereoValue operator-(StereoValue a, StereoValue b) { return toward_zero::sub(a, b); }
inline StereoValue operator*(StereoValue a, StereoValue b) { return toward_zero::mul(a, b); }
inline StereoValue operator/(StereoValue a, StereoValue b) { return toward_zero::div(a, b); }
#else
inline StereoValue operator+(StereoValue a, StereoValue b) { return _mm_add_pd(a, b); }
inline StereoValue operator-(StereoValue a, StereoValue b) { return _mm_sub_pd(a, b); }
inline StereoValue operator*(StereoValue a, StereoValue b) { return _mm_mul_pd(a, b); }
inline StereoValue operator/(StereoValue a, StereoValue b) { return _mm_div_pd(a, b); }
#endif

// "a if a < b else b" per lane: a NaN in either lane yields b.
inline StereoValue min_pd(StereoValue a, StereoValue b) { return _mm_min_pd(a, b); }
// "a if a > b else b" per lane.
inline StereoValue max_pd(StereoValue a, StereoValue b) { return _mm_max_pd(a, b); }

#if defined(__wasm__)
inline StereoValue sqrt_pd(StereoValue a) { return toward_zero::sqrt(a); }
#else
inline StereoValue sqrt_pd(StereoValue a) { return _mm_sqrt_pd(a); }
#endif
inline StereoValue floor_pd(StereoValue a) { return _mm_floor_pd(a); }

// Bit operations, for masks and sign handling.
inline StereoValue and_pd(StereoValue a, StereoValue b) { return _mm_and_pd(a, b); }
inline StereoValue andnot_pd(StereoValue not_a, StereoValue b) { return _mm_andnot_pd(not_a, b); }
inline StereoValue or_pd(StereoValue a, StereoValue b) { return _mm_or_pd(a, b); }
inline StereoValue xor_pd(StereoValue a, StereoValue b) { return _mm_xor_pd(a, b); }

inline StereoValue sign_mask() { return _mm_set1_pd(-0.0); }
inline StereoValue abs_pd(StereoValue a) { return _mm_andnot_pd(sign_mask(), a); }
inline StereoValue neg_pd(StereoValue a) { return _mm_xor_pd(sign_mask(), a); }
inline StereoValue all_ones() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }

// Comparisons return per-lane masks. The ordered forms are false for NaN;
// cmpneq is unordered (true for NaN).
inline StereoValue cmplt(StereoValue a, StereoValue b) { return _mm_cmplt_pd(a, b); }
inline StereoValue cmple(StereoValue a, StereoValue b) { return _mm_cmple_pd(a, b); }
inline StereoValue cmpeq(StereoValue a, StereoValue b) { return _mm_cmpeq_pd(a, b); }
inline StereoValue cmpneq(StereoValue a, StereoValue b) { return _mm_cmpneq_pd(a, b); }

// Per lane: `if_true` where the mask lane is set, else `if_false`.
inline StereoValue select(StereoValue mask, StereoValue if_true, StereoValue if_false) {
  return _mm_blendv_pd(if_false, if_true, mask);
}

// True when any lane's mask bits are set / when no bit of the value is set.
inline bool any_lane(StereoValue mask) { return _mm_movemask_pd(mask) != 0; }
inline bool all_lanes(StereoValue mask) { return _mm_movemask_pd(mask) == 3; }
inline bool all_bits_zero(StereoValue a) {
  __m128i x = _mm_castpd_si128(a);
  return _mm_testz_si128(x, x) != 0;
}

// Exchanges the left and right lanes.
inline StereoValue swap_lanes(StereoValue a) { return _mm_shuffle_pd(a, a, 1); }

}  // namespace exm
