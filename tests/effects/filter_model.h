// Scalar, one-lane models of the filter kinds' shared pieces, written from
// their definitions for comparison with the two-lane kinds. The math kernels
// themselves are the engine's (tested on their own); everything else here is
// plain double arithmetic, to be run under the render floating-point mode.
#pragma once

#include <bit>
#include <cstdint>
#include <random>

#include "dsp/math_kernels.h"

namespace exm::test {

inline double sin1(double x) { return fast_sin(StereoValue::both(x)).left(); }
inline double exp2_1(double x) { return fast_exp2(StereoValue::both(x)).left(); }

inline constexpr double kPi = std::bit_cast<double>(uint64_t{0x400921FB54440000});
inline constexpr double kHalfPi = std::bit_cast<double>(uint64_t{0x3FF921FB54440000});
inline constexpr double kTwoPi = std::bit_cast<double>(uint64_t{0x401921FB54440000});
inline constexpr double kCeiling = 32691.0 / 32768.0;

// "a if a < b else b" and "a if a > b else b".
inline double min1(double a, double b) { return a < b ? a : b; }
inline double max1(double a, double b) { return a > b ? a : b; }

// The normalised cutoff: key-tracked (bit 7), squared (bit 6) or ten octaves.
inline double cutoff_model(double v, uint32_t word, double mod_frequency) {
  if (word & 0x80) return 2 * mod_frequency;
  if (word & 0x40) return max1(0, min1(kCeiling, v * v));
  return min1(1 / exp2_1((1 - v) * 10), kCeiling);
}

inline uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// Uniform values for random inputs, seeded per test.
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : rng_(seed) {}
  double operator()(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  StereoValue pair(double lo, double hi) {
    const double left = (*this)(lo, hi);
    return StereoValue::pair(left, (*this)(lo, hi));
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace exm::test
