/*
 * Checks the vector math kernels bit for bit or within stated tolerances, each test under the
 * render rounding mode that an FpGuard holds for its scope. A table pairs a kernel with an input
 * and an exact expected value and checks both lanes. Other tests check exp2 of a negative
 * fraction, sin at the stored pi and at large arguments, the restartable random pair sequence, and
 * that two lanes are computed apart.
 */
#include "dsp/math_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/fp_guard.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;

// Results computed under the render mode (round toward zero). Where a quoted
// value was evidently computed with round-to-nearest, the mode's value is the
// one compared here, as noted per row.
TEST(MathKernels, FunctionValuesUnderRenderMode) {
  struct Row {
    const char* name;
    // A plain function pointer, so exp2, log2 and sin rows share one loop.
    StereoValue (*kernel)(StereoValue);
    double x;
    double expected;
  };
  const Row rows[] = {
      {"exp2(0) is c0, not 1", fast_exp2, 0.0, 0.9999999999708962},
      {"exp2(1)", fast_exp2, 1.0, 1.9999999999417923},
      {"log2(1)", fast_log2, 1.0, 0.0},
      {"log2(2)", fast_log2, 2.0, 1.0},
      {"log2(8)", fast_log2, 8.0, 3.0},
      {"log2(0)", fast_log2, 0.0, -1023.0},
      {"sin(0)", fast_sin<StereoValue>, 0.0, 0.0},
      // Round-to-nearest would give 0.9999999999866211.
      {"sin(stored pi/2), toward zero", fast_sin<StereoValue>,
       std::bit_cast<double>(0x3FF921FB54440000ull), 0.99999999998662137},
  };
  // Set once before the loop so every kernel call below rounds toward zero, which is what makes
  // the sin row differ from the round-to-nearest value in its last bits.
  FpGuard guard;
  for (const Row& r : rows) {
    // both() loads the same x into each lane, so the two checks demand identical bits from both
    // lanes.
    const StereoValue y = r.kernel(StereoValue::both(r.x));
    EXPECT_EQ(bits(y.left()), bits(r.expected)) << r.name << " left " << y.left();
    EXPECT_EQ(bits(y.right()), bits(r.expected)) << r.name << " right";
  }
}

TEST(MathKernels, Exp2OfNegativeHalfUsesZeroIntegerPart) {
  FpGuard guard;
  const double y = fast_exp2(StereoValue::both(-0.5)).left();
  EXPECT_NEAR(y, std::sqrt(0.5), 2e-5);
  // Beyond the loose tolerance, the result must land strictly below 1.
  EXPECT_LT(y, 1.0);
}

TEST(MathKernels, SinStoredPiIsNotReflectedAndLargeArgumentsStayBounded) {
  FpGuard guard;
  const StereoValue pi = StereoValue::from_bits(0x400921FB54440000);
  const double at_pi = fast_sin(pi).left();
  EXPECT_NEAR(at_pi, 0.0, 1e-9);
  const StereoValue large = StereoValue::pair(1.0e6 + 0.5, -12345.678);
  const StereoValue y = fast_sin(large);
  EXPECT_LE(std::fabs(y.left()), 1.0);
  // Large arguments are only held to 0.002 of the library sine, and to the [-1, 1] bound.
  EXPECT_NEAR(y.left(), std::sin(1.0e6 + 0.5), 0.002);
  EXPECT_NEAR(y.right(), std::sin(-12345.678), 0.002);
}

TEST(MathKernels, RandomPairFirstThreeValues) {
  FpGuard guard;
  init_constants();
  const int32_t expected[3][2] = {
      {501611359, 16007}, {1999147289, 256224049}, {-1450667473, -315415337}};
  for (const auto& e : expected) {
    const StereoValue v = random_pair();
    // Each draw is a 32-bit signed integer scaled by 2^-31, so every value lies in [-1, 1) and
    // ldexp gives it exactly.
    EXPECT_EQ(v.left(), std::ldexp(static_cast<double>(e[0]), -31));
    EXPECT_EQ(v.right(), std::ldexp(static_cast<double>(e[1]), -31));
  }
  // A second init_constants must restart the sequence, so the first left value repeats.
  init_constants();
  EXPECT_EQ(random_pair().left(), std::ldexp(501611359.0, -31)) << "init resets the sequence";
}

TEST(MathKernels, LanesAreIndependent) {
  FpGuard guard;
  // Different inputs per lane must give each lane its own log2: 2 for 4.0 and -1 for 0.5.
  const StereoValue y = fast_log2(StereoValue::pair(4.0, 0.5));
  EXPECT_EQ(y.left(), 2.0);
  EXPECT_EQ(y.right(), -1.0);
}

}  // namespace
}  // namespace exm
