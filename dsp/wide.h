// Wide: several StereoValue pairs in one register, for period kernels that run
// the same two-lane operations across the frames of a control period (one
// node's frames side by side) or across voices (one frame of several voices'
// nodes side by side). Each pair of lanes goes through exactly the instruction
// a StereoValue would (the same IEEE operation under the render thread's
// floating-point mode), so a kernel written once for both types gives the same
// bits pair by pair and pairs at a time.
//
// A kernel file that uses Wide is compiled once per instruction set, with the
// compiler's flags for it and EXM_SIMD_NS naming a namespace of its own: AVX
// holds two pairs in a register, AVX-512 four. Such a file must not call
// StereoValue's inline functions: compiled there with the wider instruction
// set, their out-of-line copies could be the ones the linker keeps for the
// whole program; nor the standard library's templates (std::bit_cast among
// them) that StereoValue's files instantiate too. It reads and writes
// StereoValue arrays through their bits.
#pragma once

#include <immintrin.h>

#include <cstdint>

#if !defined(EXM_SIMD_NS)
#error "dsp/wide.h is for kernel files compiled once per instruction set (EXM_SIMD_NS)"
#endif

namespace exm::EXM_SIMD_NS {

#if defined(__AVX512F__)

// Four pairs: pair k in 128-bit lane k.
struct Wide {
  __m512d v;
  static constexpr int kPairs = 4;

  Wide() : v(_mm512_setzero_pd()) {}
  Wide(__m512d x) : v(x) {}  // NOLINT(google-explicit-constructor)

  static Wide both(double x) { return _mm512_set1_pd(x); }
  static Wide from_bits(uint64_t bits) {
    return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<int64_t>(bits)));
  }
  // A register of kPairs pairs.
  static Wide of(const __m128d* pairs) {
    const __m256d low = _mm256_set_m128d(pairs[1], pairs[0]);
    const __m256d high = _mm256_set_m128d(pairs[3], pairs[2]);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
  }
  static Wide load(const void* p) { return _mm512_loadu_pd(p); }
  void store(void* p) const { _mm512_storeu_pd(p, v); }
};

// A comparison's result: bit 2k + lane for pair k.
struct WideMask {
  __mmask8 m;
};

inline Wide operator+(Wide a, Wide b) { return _mm512_add_pd(a.v, b.v); }
inline Wide operator-(Wide a, Wide b) { return _mm512_sub_pd(a.v, b.v); }
inline Wide operator*(Wide a, Wide b) { return _mm512_mul_pd(a.v, b.v); }
inline Wide operator/(Wide a, Wide b) { return _mm512_div_pd(a.v, b.v); }
inline Wide min_pd(Wide a, Wide b) { return _mm512_min_pd(a.v, b.v); }
inline Wide max_pd(Wide a, Wide b) { return _mm512_max_pd(a.v, b.v); }
inline Wide floor_pd(Wide a) { return _mm512_roundscale_pd(a.v, _MM_FROUND_FLOOR); }
inline Wide abs_pd(Wide a) { return _mm512_abs_pd(a.v); }
inline Wide neg_pd(Wide a) {
  return _mm512_castsi512_pd(
      _mm512_xor_si512(_mm512_castpd_si512(a.v), _mm512_set1_epi64(INT64_MIN)));
}
// The ordered, signalling comparisons of SSE's cmpltpd and cmplepd.
inline WideMask cmplt(Wide a, Wide b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OS)}; }
inline WideMask cmple(Wide a, Wide b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OS)}; }
inline Wide and_pd(WideMask mask, Wide a) { return _mm512_maskz_mov_pd(mask.m, a.v); }
inline Wide select(WideMask mask, Wide if_true, Wide if_false) {
  return _mm512_mask_blend_pd(mask.m, if_false.v, if_true.v);
}

#elif defined(__AVX__)

// Two pairs: pair k in 128-bit lane k.
struct Wide {
  __m256d v;
  static constexpr int kPairs = 2;

  Wide() : v(_mm256_setzero_pd()) {}
  Wide(__m256d x) : v(x) {}  // NOLINT(google-explicit-constructor)

  static Wide both(double x) { return _mm256_set1_pd(x); }
  static Wide from_bits(uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(bits)));
  }
  static Wide of(const __m128d* pairs) { return _mm256_set_m128d(pairs[1], pairs[0]); }
  static Wide load(const void* p) { return _mm256_loadu_pd(static_cast<const double*>(p)); }
  void store(void* p) const { _mm256_storeu_pd(static_cast<double*>(p), v); }
};

// A comparison's result: all bits set in a true lane, as StereoValue's masks.
struct WideMask {
  __m256d m;
};

inline Wide operator+(Wide a, Wide b) { return _mm256_add_pd(a.v, b.v); }
inline Wide operator-(Wide a, Wide b) { return _mm256_sub_pd(a.v, b.v); }
inline Wide operator*(Wide a, Wide b) { return _mm256_mul_pd(a.v, b.v); }
inline Wide operator/(Wide a, Wide b) { return _mm256_div_pd(a.v, b.v); }
inline Wide min_pd(Wide a, Wide b) { return _mm256_min_pd(a.v, b.v); }
inline Wide max_pd(Wide a, Wide b) { return _mm256_max_pd(a.v, b.v); }
inline Wide floor_pd(Wide a) { return _mm256_round_pd(a.v, _MM_FROUND_FLOOR); }
inline Wide abs_pd(Wide a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v); }
inline Wide neg_pd(Wide a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a.v); }
inline WideMask cmplt(Wide a, Wide b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OS)}; }
inline WideMask cmple(Wide a, Wide b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OS)}; }
inline Wide and_pd(WideMask mask, Wide a) { return _mm256_and_pd(mask.m, a.v); }
inline Wide select(WideMask mask, Wide if_true, Wide if_false) {
  return _mm256_blendv_pd(if_false.v, if_true.v, mask.m);
}

#else
#error "dsp/wide.h needs AVX or AVX-512F"
#endif

}  // namespace exm::EXM_SIMD_NS
