// Arithmetic rounded toward zero with subnormals flushed to zero, for targets
// that round to nearest with no mode to change (WebAssembly): the render mode's
// results, to the bit, from round-to-nearest operations. Each operation rounds
// to nearest, finds its exact rounding error with an error-free transformation
// (the sum's by Knuth's two-sum, the product's by Dekker's split, a quotient's
// and a root's from the exact remainder), and steps one unit toward zero where
// rounding went away from zero; inputs and results below the smallest normal
// double become zero with their sign. A finite result that overflows is the
// largest finite double, as rounding toward zero gives. Exact for operands and
// results between 2^-900 and 2^900 in magnitude (audio is far inside), and
// for sums and products beyond.
#pragma once

#include <immintrin.h>

#include <cfloat>

namespace exm::toward_zero {

inline __m128d abs(__m128d x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x); }

// Subnormals as zero, keeping the sign (denormals-are-zero, flush-to-zero).
inline __m128d flush(__m128d x) {
  const __m128d tiny = _mm_cmplt_pd(abs(x), _mm_set1_pd(DBL_MIN));
  return _mm_blendv_pd(x, _mm_and_pd(x, _mm_set1_pd(-0.0)), tiny);
}

// Lanes where `rounded` lies farther from zero than the exact `rounded + error`.
inline __m128d rounded_away(__m128d rounded, __m128d error) {
  const __m128d zero = _mm_setzero_pd();
  return _mm_or_pd(_mm_and_pd(_mm_cmpgt_pd(rounded, zero), _mm_cmplt_pd(error, zero)),
                   _mm_and_pd(_mm_cmplt_pd(rounded, zero), _mm_cmpgt_pd(error, zero)));
}

// Lanes where an operation on finite `a` and `b` overflowed to infinity.
inline __m128d overflowed(__m128d result, __m128d a, __m128d b) {
  const __m128d inf = _mm_set1_pd(__builtin_inf());
  return _mm_and_pd(_mm_cmpeq_pd(abs(result), inf),
                    _mm_and_pd(_mm_cmplt_pd(abs(a), inf), _mm_cmplt_pd(abs(b), inf)));
}

// One unit toward zero in the masked lanes (infinity becomes the largest
// finite double).
inline __m128d step_toward_zero(__m128d x, __m128d mask) {
  const __m128i one = _mm_and_si128(_mm_castpd_si128(mask), _mm_set1_epi64x(1));
  return _mm_castsi128_pd(_mm_sub_epi64(_mm_castpd_si128(x), one));
}

// a * b = high + low exactly (Dekker; for operands of audio magnitudes, far
// from overflow and underflow).
inline void two_product(__m128d a, __m128d b, __m128d* high, __m128d* low) {
  const __m128d splitter = _mm_set1_pd(134217729.0);  // 2^27 + 1
  const __m128d ca = _mm_mul_pd(splitter, a), cb = _mm_mul_pd(splitter, b);
  const __m128d ah = _mm_sub_pd(ca, _mm_sub_pd(ca, a)), al = _mm_sub_pd(a, ah);
  const __m128d bh = _mm_sub_pd(cb, _mm_sub_pd(cb, b)), bl = _mm_sub_pd(b, bh);
  *high = _mm_mul_pd(a, b);
  *low =
      _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(ah, bh), *high), _mm_mul_pd(ah, bl)),
                            _mm_mul_pd(al, bh)),
                 _mm_mul_pd(al, bl));
}

inline __m128d add(__m128d a, __m128d b) {
  a = flush(a);
  b = flush(b);
  const __m128d s = _mm_add_pd(a, b);
  const __m128d bb = _mm_sub_pd(s, a);
  const __m128d error = _mm_add_pd(_mm_sub_pd(a, _mm_sub_pd(s, bb)), _mm_sub_pd(b, bb));
  return flush(step_toward_zero(s, _mm_or_pd(rounded_away(s, error), overflowed(s, a, b))));
}

inline __m128d sub(__m128d a, __m128d b) { return add(a, _mm_xor_pd(b, _mm_set1_pd(-0.0))); }

inline __m128d mul(__m128d a, __m128d b) {
  a = flush(a);
  b = flush(b);
  __m128d p, error;
  two_product(a, b, &p, &error);
  return flush(step_toward_zero(p, _mm_or_pd(rounded_away(p, error), overflowed(p, a, b))));
}

inline __m128d div(__m128d a, __m128d b) {
  a = flush(a);
  b = flush(b);
  const __m128d q = _mm_div_pd(a, b);
  __m128d high, low;
  two_product(q, b, &high, &low);
  // a - q * b exactly; the exact quotient is q + remainder / b.
  const __m128d remainder = _mm_sub_pd(_mm_sub_pd(a, high), low);
  const __m128d error = _mm_blendv_pd(remainder, _mm_xor_pd(remainder, _mm_set1_pd(-0.0)),
                                      _mm_cmplt_pd(b, _mm_setzero_pd()));
  const __m128d finite_quotient =
      _mm_and_pd(overflowed(q, a, b), _mm_cmpneq_pd(b, _mm_setzero_pd()));
  return flush(step_toward_zero(q, _mm_or_pd(rounded_away(q, error), finite_quotient)));
}

inline __m128d sqrt(__m128d a) {
  a = flush(a);
  const __m128d s = _mm_sqrt_pd(a);
  __m128d high, low;
  two_product(s, s, &high, &low);
  const __m128d remainder = _mm_sub_pd(_mm_sub_pd(a, high), low);
  return step_toward_zero(s, _mm_cmplt_pd(remainder, _mm_setzero_pd()));
}

// A double as a float rounded toward zero, flushed to zero below the smallest
// normal float.
inline float to_float(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x && f > 0) f = __builtin_nextafterf(f, 0.0f);
  if (static_cast<double>(f) < x && f < 0) f = __builtin_nextafterf(f, 0.0f);
  if (__builtin_fabsf(f) < FLT_MIN) f = __builtin_copysignf(0.0f, f);
  return f;
}

}  // namespace exm::toward_zero
