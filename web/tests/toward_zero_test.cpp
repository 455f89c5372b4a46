// The round-toward-zero emulation of engine/toward_zero.h, which the
// WebAssembly build uses for every StereoValue operation, against the
// processor's own results under the render mode: the same bits for a table of
// edge cases and for random operands of audio magnitudes.
#include "engine/toward_zero.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/fp_mode.h"

namespace exm {
namespace {

enum class Op { kAdd, kSub, kMul, kDiv, kSqrt };

__m128d Native(Op op, __m128d a, __m128d b) {
  RenderFpMode mode;
  switch (op) {
    case Op::kAdd:
      return _mm_add_pd(a, b);
    case Op::kSub:
      return _mm_sub_pd(a, b);
    case Op::kMul:
      return _mm_mul_pd(a, b);
    case Op::kDiv:
      return _mm_div_pd(a, b);
    case Op::kSqrt:
      return _mm_sqrt_pd(a);
  }
  return a;
}

// Under the default mode (round to nearest, subnormals kept), as WebAssembly.
__m128d Emulated(Op op, __m128d a, __m128d b) {
  switch (op) {
    case Op::kAdd:
      return toward_zero::add(a, b);
    case Op::kSub:
      return toward_zero::sub(a, b);
    case Op::kMul:
      return toward_zero::mul(a, b);
    case Op::kDiv:
      return toward_zero::div(a, b);
    case Op::kSqrt:
      return toward_zero::sqrt(a);
  }
  return a;
}

const char* Name(Op op) {
  static const char* const kNames[] = {"add", "sub", "mul", "div", "sqrt"};
  return kNames[static_cast<int>(op)];
}

uint64_t Bits(__m128d v, int lane) {
  double x[2];
  _mm_storeu_pd(x, v);
  return std::bit_cast<uint64_t>(x[lane]);
}

// Both lanes of `op` on (a, b) and on (b, a), emulated and native, bit for bit.
void ExpectSame(Op op, double a, double b) {
  const __m128d x = _mm_set_pd(b, a), y = _mm_set_pd(a, b);
  const __m128d native = Native(op, x, y), emulated = Emulated(op, x, y);
  for (int lane = 0; lane < 2; ++lane) {
    EXPECT_EQ(Bits(emulated, lane), Bits(native, lane))
        << Name(op) << " of " << (lane ? b : a) << " and " << (lane ? a : b);
  }
}

constexpr Op kOps[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kSqrt};

TEST(TowardZeroTest, EdgeCasesMatchTheRenderMode) {
  const double inf = std::numeric_limits<double>::infinity();
  const double subnormal = DBL_MIN / 4;
  const struct {
    double a, b;
  } cases[] = {
      {1, 3},                  // inexact in every operation
      {1, 44100},              // the formula's time step
      {-1, 3},                 // negative results step up
      {2, 0.5},                // exact
      {0.1, -0.1},             // exact zero
      {-0.0, 0.0},             // signed zeros
      {1, 0},                  // division by zero: infinity
      {-1, -0.0},              // and its sign
      {1e300, 1e-10},          // quotient overflow
      {inf, 1},                // infinity stays
      {subnormal, 1},          // a subnormal input counts as zero
      {1, subnormal},          // also as a divisor
      {DBL_MIN, 0.5},          // a result below the normal range becomes zero
      {-DBL_MIN * 1.5, 0.75},  // with its sign
      {1e-160, 1e-160},        // a product below the normal range
      {1 + DBL_EPSILON, 1 - DBL_EPSILON / 2},
      {3, 1e-17},  // the small operand only moves the rounding
      {-3, 1e-17},
      {2, 2},    // an exact root
      {0.5, 1},  // an inexact root
  };
  for (Op op : kOps) {
    for (const auto& c : cases) ExpectSame(op, c.a, c.b);
  }
  // Sums and products that overflow give the largest finite double. (A
  // quotient or root of operands this large is beyond the emulation's range.)
  for (Op op : {Op::kAdd, Op::kSub, Op::kMul}) {
    ExpectSame(op, DBL_MAX, DBL_MAX);
    ExpectSame(op, -DBL_MAX, 3);
  }
}

TEST(TowardZeroTest, RandomOperandsMatchTheRenderMode) {
  std::mt19937_64 random(20261214);
  std::uniform_real_distribution<double> mantissa(1, 2);
  std::uniform_int_distribution<int> exponent(-60, 60), sign(0, 1);
  const auto draw = [&] {
    const double x = std::ldexp(mantissa(random), exponent(random));
    return sign(random) ? -x : x;
  };
  for (Op op : kOps) {
    for (int k = 0; k < 20000; ++k) {
      const double a = draw();
      // Operands of similar size too, where a sum cancels.
      const double b = k % 4 == 0 ? -a * (1 + std::ldexp(mantissa(random), -40)) : draw();
      ExpectSame(op, op == Op::kSqrt ? std::fabs(a) : a, b);
      if (HasFailure()) return;
    }
  }
}

TEST(TowardZeroTest, FloatConversionMatchesTheRenderMode) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(1, 2);
  std::uniform_int_distribution<int> exponent(-140, 130);
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0 / 3,
                                -1.0 / 3,
                                FLT_MAX * 1.5,
                                -FLT_MAX * 1.5,
                                FLT_MIN * 0.75,
                                -FLT_MIN * 0.999,
                                FLT_MIN,
                                1e-300,
                                std::numeric_limits<double>::infinity()};
  for (int k = 0; k < 20000; ++k)
    values.push_back((k % 2 ? -1 : 1) * std::ldexp(mantissa(random), exponent(random)));
  for (double x : values) {
    float native;
    {
      RenderFpMode mode;
      native = static_cast<float>(x);
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(toward_zero::to_float(x)), std::bit_cast<uint32_t>(native))
        << x;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace exm
