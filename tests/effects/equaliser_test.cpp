/*
 * Checks the three-band equaliser node against EqModel, a scalar restatement of one lane. Each
 * frame the harness steps the node first. Then two lane models step under FpGuard with the same
 * inputs, and both lanes must agree bit for bit. Gains and split coefficients take effect only on
 * control ticks. A separate test shows that equal gains reduce the node to a three-frame delay
 * times the gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effects/filters.h"
#include "tests/effects/filter_model.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"

namespace exm {
namespace {

using test::bits_of;
using test::NodeHarness;

// The test SplitConstantsAreTwoSinesOfTheirFrequencies ties these two bit patterns to 880 Hz and
// 5000 Hz at 48 kHz, within 1e-15.
const double kLowSplit = std::bit_cast<double>(uint64_t{0x3FBD79083A6F4F8D});
const double kHighSplit = std::bit_cast<double>(uint64_t{0x3FE49276D5C7BB48});

// Turns a gain input into a factor through the engine's exp2: 0.75 gives 2^0 = 1, and 0.5 gives
// 2^(-16/3), about 0.025.
double gain_model(double v) { return test::exp2_1(((v - 0.75) * 128) / 6); }

// One lane of the equaliser, written out from its definition.
class EqModel {
 public:
  // Until the first control tick every latched gain is 0, so the output is exactly 0. With equal
  // gains g the three terms sum to g times the input from three frames back, up to rounding.
  double step(bool control_tick, double x, double low, double mid, double high) {
    if (control_tick) {
      low_gain_ = gain_model(low), mid_gain_ = gain_model(mid), high_gain_ = gain_model(high);
      low_split_ = kLowSplit, high_split_ = kHighSplit;
    }
    double l = x, h = x;
    // Each stage does p = p + (in - p) * split and feeds the next stage, so four cascaded one-pole
    // low-passes give l. The same cascade with the higher split gives h. The operand order is kept
    // as written so the rounding matches the node.
    for (double& p : low_) l = p = (l - p) * low_split_ + p;
    for (double& p : high_) h = p = (h - p) * high_split_ + p;
    // Here history_[2] still holds x from three calls ago, before the shift below. The sum is
    // grouped exactly as written, because regrouping would change the rounding and break the
    // bit-for-bit comparison.
    const double out = ((h - l) * mid_gain_ + low_gain_ * l) + (history_[2] - h) * high_gain_;
    history_[2] = history_[1], history_[1] = history_[0], history_[0] = x;
    return out;
  }

 private:
  double low_gain_ = 0, mid_gain_ = 0, high_gain_ = 0, low_split_ = 0, high_split_ = 0;
  double low_[4] = {}, high_[4] = {}, history_[3] = {};
};

TEST(ThreeBandEq, SplitConstantsAreTwoSinesOfTheirFrequencies) {
  EXPECT_NEAR(kLowSplit, 2 * std::sin(M_PI * 880 / 48000), 1e-15);
  EXPECT_NEAR(kHighSplit, 2 * std::sin(M_PI * 5000 / 48000), 1e-15);
}

// The first evaluation falls between ControlTicks, so the output is zero until
// the first ControlTick; gains change every frame and count only there.
TEST(ThreeBandEq, MatchesTheModelBitForBit) {
  test::Uniform u(58);
  NodeHarness h;
  std::vector<Node*> in;
  for (int k = 0; k < 4; ++k) in.push_back(h.source(0.0));
  Node* node = h.make(op::kThreeBandEq, in);
  EqModel left, right;
  // Stamp 4 keeps the first evaluations off the control tick, which this test recognises as a
  // stamp whose low four bits equal 1 (17, 33, ...).
  set_sample_stamp(4);
  for (int frame = 0; frame < 400; ++frame) {
    in[0]->out = u.pair(-1, 1);
    for (int k = 1; k < 4; ++k) in[k]->out = u.pair(0.3, 0.9);
    const StereoValue y = h.step(node);
    // The model's arithmetic runs in the render floating-point mode, so its rounding can match the
    // node's.
    test::FpGuard mode;
    const bool control = (sample_stamp() & 15) == 1;
    const double l = left.step(control, in[0]->out.left(), in[1]->out.left(), in[2]->out.left(),
                               in[3]->out.left());
    const double r = right.step(control, in[0]->out.right(), in[1]->out.right(), in[2]->out.right(),
                                in[3]->out.right());
    ASSERT_EQ(bits_of(y.left()), bits_of(l)) << "frame " << frame;
    ASSERT_EQ(bits_of(y.right()), bits_of(r)) << "frame " << frame;
    // The stamps before 17 come before the first control tick, so the node's gains are still 0.
    if (sample_stamp() < 17) {
      ASSERT_EQ(y.left(), 0.0) << "before the first ControlTick";
    }
  }
}

// Equal gains give the input three frames late, times the gain, up to rounding.
TEST(ThreeBandEq, EqualGainsDelayByThreeFrames) {
  for (double g : {0.75, 0.8, 0.5}) {
    SCOPED_TRACE(g);
    NodeHarness h;
    Node* x = h.source(0.0);
    Node* gain = h.source(g);
    Node* node = h.make(op::kThreeBandEq, {x, gain, gain, gain});
    double factor;
    {
      // The factor is computed in the render mode, as the model computes it.
      test::FpGuard mode;
      factor = gain_model(g);
    }
    test::Uniform u(1);
    std::vector<double> inputs;
    for (int frame = 0; frame < 300; ++frame) {
      inputs.push_back(u(-1, 1));
      x->out = StereoValue::both(inputs.back());
      const double y = h.step(node).left();
      // Nothing has been delayed into the output yet during the first three frames, so the
      // expected value there is 0.
      const double delayed = frame >= 3 ? inputs[frame - 3] : 0.0;
      ASSERT_NEAR(y, factor * delayed, 1e-12) << "frame " << frame;
    }
  }
}

}  // namespace
}  // namespace exm
