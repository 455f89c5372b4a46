/*
 * Checks simple arithmetic and filter node kinds. Each test builds nodes in a NodeHarness from
 * constant source nodes, steps them, and compares output lanes either bit for bit or within a
 * tolerance. The table test gives every row a fresh harness, so its one step is the first
 * ControlTick. The other tests change source outputs between steps to probe node state: the
 * overdrive drive field, the one-zero memory, coefficients that latch only every 16 samples, and a
 * one-pole whose coefficient clamps to 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"

namespace exm {
namespace {

using test::NodeHarness;

// One table case: the opcode, one constant per input in input order, and both lanes of the output
// expected after the first step.
struct Row {
  const char* name;
  int opcode;
  std::vector<StereoValue> inputs;
  StereoValue expected;
};

// Compares raw bit patterns through test::bits, so +0 and -0 count as different. Each mismatch
// reports the row name and both values.
void expect_lanes(StereoValue y, double left, double right, const char* name) {
  EXPECT_EQ(test::bits(y.left()), test::bits(left)) << name << ": " << y.left() << " != " << left;
  EXPECT_EQ(test::bits(y.right()), test::bits(right))
      << name << ": " << y.right() << " != " << right;
}

// First sample (a ControlTick) from rest, constant inputs.
TEST(Arithmetic, FirstSampleValues) {
  const StereoValue quarter = StereoValue::both(0.25);
  // The gain of a pan's left lane, rounded as the render thread rounds.
  const double pan_left = [] {
    // The guard sets the floating-point mode only for this lambda, so sqrt rounds the way the
    // node's arithmetic does.
    test::FpGuard mode;
    return std::sqrt(0.75);
  }();
  // Crossfade with inputs 1 and 2 at position 1.5 gives 1 + (2 - 1) * 1.5 = 2.5, beyond the second
  // input.
  const Row rows[] = {
      {"Mul",
       op::kMul,
       {StereoValue::pair(2, -3), StereoValue::both(0.5)},
       StereoValue::pair(1, -1.5)},
      {"MasterOut",
       op::kMasterOut,
       {StereoValue::both(3), StereoValue::both(2)},
       StereoValue::both(6)},
      {"Add lanes apart",
       op::kAdd,
       {StereoValue::pair(1, -1), StereoValue::pair(-2, 2)},
       StereoValue::pair(-1, 1)},
      {"Clip negative limit",
       op::kClip,
       {StereoValue::pair(0.9, -0.7), StereoValue::both(-0.5)},
       StereoValue::pair(0.5, -0.5)},
      // max(-0, min(0, -0.7)) keeps the sign of -0.
      {"Clip limit 0",
       op::kClip,
       {StereoValue::pair(0.9, -0.7), StereoValue::both(0)},
       StereoValue::pair(0.0, -0.0)},
      {"Crossfade extrapolates",
       op::kCrossfade,
       {StereoValue::both(1), StereoValue::both(2), StereoValue::both(1.5)},
       StereoValue::both(2.5)},
      {"OnePole coefficient 0 passes",
       op::kOnePole,
       {StereoValue::both(0.3), StereoValue::both(0)},
       StereoValue::both(0.3)},
      {"Overdrive drive 0 is identity",
       op::kOverdrive,
       {StereoValue::pair(0.4, -2), StereoValue()},
       StereoValue::pair(0.4, -2)},
      {"Pan 0.25", op::kPan, {StereoValue::both(1), quarter}, StereoValue::pair(pan_left, 0.5)},
      {"Pan crossed lanes (0, 1)",
       op::kPan,
       {StereoValue::both(1), StereoValue::pair(0, 1)},
       StereoValue::both(0)},
  };
  for (const Row& r : rows) {
    // A fresh harness per row keeps state from leaking between rows and makes the single step a
    // ControlTick.
    NodeHarness h;
    std::vector<Node*> in;
    for (StereoValue v : r.inputs) in.push_back(h.source(v));
    // The sources are wired as inputs in row order, and step returns the node's output for that
    // frame.
    const StereoValue y = h.step(h.make(r.opcode, in));
    expect_lanes(y, r.expected.left(), r.expected.right(), r.name);
  }
}

TEST(Arithmetic, OverdriveFullDrive) {
  NodeHarness h;
  Node* x = h.source(0.5);
  Node* od = h.make(op::kOverdrive, {x, h.source(1.0)});
  // Read before any step, the first field is still 0.
  const double k = od->fields<StereoValue>().left();
  h.step(od);
  const double drive = od->fields<StereoValue>().left();
  EXPECT_EQ(k, 0.0);
  // One step with drive input 1 sets the field to about 849.117 and maps input 0.5 to about
  // 0.99883.
  EXPECT_NEAR(drive, 849.117, 0.001);
  EXPECT_NEAR(od->out.left(), 0.99883, 0.00001);
  x->out = StereoValue::both(2.0);
  EXPECT_EQ(h.step(od).left(), 2.0) << "beyond |x| = 1 the signal passes with gain 1";
  // An input of exactly 1 also maps to 1.
  x->out = StereoValue::both(1.0);
  EXPECT_EQ(h.step(od).left(), 1.0);
}

TEST(Arithmetic, OneZeroDifferencesAndAverages) {
  for (double g : {1.0, -1.0}) {
    NodeHarness h;
    Node* x = h.source(1.0);
    Node* oz = h.make(op::kOneZero, {x, h.source(g)});
    h.step(oz);
    x->out = StereoValue::both(3.0);
    const double y = h.step(oz).left();
    // With inputs 1 then 3, g = 1 gives half the difference, (3 - 1) / 2 = 1, and g = -1 gives
    // half the sum, (3 + 1) / 2 = 2.
    EXPECT_EQ(y, g > 0 ? 1.0 : 2.0) << "g = " << g;
  }
}

// Coefficients (the first field of each kind) follow input 1 only on
// ControlTicks: stamps 1, 17, 33, ...
TEST(Arithmetic, CoefficientsChangeOnlyOnControlTicks) {
  for (int opcode : {op::kOnePole, op::kOneZero, op::kOverdrive, op::kPan}) {
    NodeHarness h;
    Node* p = h.source(0.0);
    Node* n = h.make(opcode, {h.source(0.5), p});
    // The first step is stamp 1, a ControlTick, so slot 0 latches the coefficient derived from
    // input value 0.
    h.step(n);
    const StereoValue first = n->slots[0];
    p->out = StereoValue::both(0.75);
    // Stamps 2 to 16 are not ControlTicks, so slot 0 must keep its first value even though p now
    // outputs 0.75.
    for (int s = 2; s <= 16; ++s) {
      h.step(n);
      EXPECT_EQ(n->slots[0].left(), first.left()) << "opcode " << opcode << " sample " << s;
    }
    // This is stamp 17, the next ControlTick, so the coefficient now follows 0.75.
    h.step(n);
    EXPECT_NE(n->slots[0].left(), first.left()) << "opcode " << opcode;
  }
}

TEST(Arithmetic, OnePoleCoefficientOneHoldsItsOutput) {
  NodeHarness h;
  Node* x = h.source(0.5);
  Node* coefficient = h.source(0.0);
  Node* n = h.make(op::kOnePole, {x, coefficient});
  h.step(n);
  coefficient->out = StereoValue::both(4.0);  // clamped to 1
  // Steps up to stamp 17 so the clamped coefficient gets latched on that ControlTick.
  for (int s = 2; s <= 17; ++s) h.step(n);
  x->out = StereoValue::both(-1.0);
  // With coefficient 1 the input is ignored, and the output holds its last value of 0.5 for all 40
  // samples.
  for (int s = 0; s < 40; ++s) EXPECT_EQ(h.step(n).left(), 0.5);
}

}  // namespace
}  // namespace exm
