// Helpers for the effects' lane models: each model is written per lane with
// plain doubles from the kind's description, run under the render mode, and
// compared bit for bit with the node over random inputs.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dsp/math_kernels.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"

namespace exm::test {

inline double exp2_lane(double x) { return fast_exp2(StereoValue::both(x)).left(); }
inline double log2_lane(double x) { return fast_log2(StereoValue::both(x)).left(); }
inline double sin_lane(double x) { return fast_sin(StereoValue::both(x)).left(); }
// "a if a < b else b" and "a if a > b else b".
inline double min_of(double a, double b) { return a < b ? a : b; }
inline double max_of(double a, double b) { return a > b ? a : b; }
inline double lane(StereoValue v, int k) { return k == 0 ? v.left() : v.right(); }

// Random input values, independent per lane.
class RandomInputs {
 public:
  explicit RandomInputs(uint64_t seed) : gen_(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(gen_); }
  StereoValue pair(double lo, double hi) {
    return StereoValue::pair(uniform(lo, hi), uniform(lo, hi));
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(gen_); }

 private:
  std::mt19937_64 gen_;
};

// Expects both lanes of `node` to equal the model's lane values, bit for bit.
inline ::testing::AssertionResult same_lanes(StereoValue node, double left, double right) {
  if (bits(node.left()) == bits(left) && bits(node.right()) == bits(right))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "node (" << node.left() << ", " << node.right()
                                       << ") model (" << left << ", " << right << ")";
}

}  // namespace exm::test
