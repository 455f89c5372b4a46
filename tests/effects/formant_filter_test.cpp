/*
 * Checks the formant filter node. On its first evaluation the node builds one block holding
 * resonator records for all 25 vowel rows, and later evaluations keep that block. Each record
 * stores b0, a1, a2 and the last two outputs for both lanes. FormantModel rebuilds one row from
 * kVowels under FpGuard and runs its five two-pole resonators in parallel, summing their outputs
 * times the gain input. The tests compare coefficients and outputs bit for bit, pin one
 * coefficient triple and the steady DC gain, show that two nodes stay independent, and check that
 * validation rejects rows above 24.
 */
#include <gtest/gtest.h>

#include <vector>

#include "effects/filters.h"
#include "tests/effects/filter_model.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"

namespace exm {
namespace {

using test::bits_of;
using test::NodeHarness;

// Per vowel row: formant frequencies (Hz), bandwidths (Hz), attenuations.
struct Vowel {
  int frequency[5], bandwidth[5], attenuation[5];
};
// There are 25 rows of five formants each. The node's parameter selects the row, yet every row's
// records are built.
const Vowel kVowels[25] = {
    {{800, 1150, 2900, 3900, 4950}, {80, 90, 120, 130, 140}, {0, 6, 32, 20, 50}},
    {{350, 2000, 2800, 3600, 4950}, {60, 100, 120, 150, 200}, {0, 20, 15, 40, 56}},
    {{270, 2140, 2950, 3900, 4950}, {60, 90, 100, 120, 120}, {0, 12, 26, 26, 44}},
    {{450, 800, 2830, 3800, 4950}, {70, 80, 100, 130, 135}, {0, 11, 22, 22, 50}},
    {{325, 700, 2700, 3800, 4950}, {50, 60, 170, 180, 200}, {0, 16, 35, 40, 60}},
    {{800, 1150, 2800, 3500, 4950}, {80, 90, 120, 130, 140}, {0, 4, 20, 36, 60}},
    {{400, 1600, 2700, 3300, 4950}, {60, 80, 120, 150, 200}, {0, 24, 30, 35, 60}},
    {{350, 1700, 2700, 3700, 4950}, {50, 100, 120, 150, 200}, {0, 20, 30, 36, 60}},
    {{450, 800, 2830, 3500, 4950}, {70, 80, 100, 130, 135}, {0, 9, 16, 28, 55}},
    {{325, 700, 2530, 3500, 4950}, {50, 60, 170, 180, 200}, {0, 12, 30, 40, 64}},
    {{660, 1120, 2750, 3000, 3350}, {80, 90, 120, 130, 140}, {0, 6, 23, 24, 38}},
    {{440, 1800, 2700, 3000, 3300}, {70, 80, 100, 120, 120}, {0, 14, 18, 20, 20}},
    {{270, 1850, 2900, 3350, 3590}, {40, 90, 100, 120, 120}, {0, 24, 24, 36, 36}},
    {{430, 820, 2700, 3000, 3300}, {40, 80, 100, 120, 120}, {0, 10, 26, 22, 34}},
    {{370, 630, 2750, 3000, 3400}, {40, 60, 100, 120, 120}, {0, 20, 23, 30, 34}},
    {{650, 1080, 2650, 2900, 3250}, {80, 90, 120, 130, 140}, {0, 6, 7, 8, 22}},
    {{400, 1700, 2600, 3200, 3850}, {70, 80, 100, 120, 120}, {0, 14, 12, 14, 20}},
    {{290, 1870, 2800, 3250, 3540}, {40, 90, 100, 120, 120}, {0, 15, 18, 20, 30}},
    {{400, 800, 2600, 2800, 3000}, {40, 80, 100, 120, 120}, {0, 10, 12, 12, 26}},
    {{350, 600, 2700, 2900, 3300}, {40, 60, 100, 120, 120}, {0, 20, 17, 14, 26}},
    {{600, 1040, 2250, 2450, 2750}, {60, 70, 110, 120, 130}, {0, 7, 9, 9, 20}},
    {{400, 1620, 2400, 2800, 3100}, {40, 80, 100, 120, 120}, {0, 12, 9, 12, 18}},
    {{250, 1750, 2600, 3050, 3340}, {60, 90, 100, 120, 120}, {0, 30, 16, 22, 28}},
    {{400, 750, 2400, 2600, 2900}, {40, 80, 100, 120, 120}, {0, 11, 21, 20, 40}},
    {{350, 600, 2400, 2675, 2950}, {40, 80, 100, 120, 120}, {0, 20, 32, 28, 36}},
};

struct Resonator {
  // b0 scales the input, a1 and a2 weight the last two outputs y1 and y2, and both outputs start
  // at 0.
  double b0, a1, a2, y1 = 0, y2 = 0;
};

// One lane of a row's five resonators, coefficients written out from the
// pole radius and angle of each formant.
class FormantModel {
 public:
  explicit FormantModel(int row) {
    test::FpGuard mode;
    const double log2_e = std::bit_cast<double>(uint64_t{0x3FF71547652B0000});
    for (int k = 0; k < 5; ++k) {
      const double f = kVowels[row].frequency[k], w = kVowels[row].bandwidth[k];
      const double a = kVowels[row].attenuation[k];
      // Pole radius r = e^(-pi * bandwidth / 44100), computed as exp2 of the exponent times
      // log2_e. For an 80 Hz bandwidth, r is about 0.99432, and a2 = -r^2 is about -0.988667, the
      // value pinned in RowZeroFormantOne.
      const double r = test::exp2_1((-((w * test::kPi) / 44100)) * log2_e);
      Resonator& res = res_[k];
      res.a2 = -(r * r);
      // a1 = 2r cos(2 pi f / 44100), where the cosine comes from the approximate sine shifted by
      // pi/2. RowZeroFormantOne expects the value this approximation yields.
      res.a1 = (r * 2) * test::sin1((f * test::kTwoPi) / 44100 + test::kHalfPi);
      // b0 = 2^(-A/6) (1 - a1 - a2), so the resonator's zero-frequency gain b0 / (1 - a1 - a2) is
      // 2^(-A/6). For row 0, formant 1: 1 - 1.975820 + 0.988667 = 0.012847.
      res.b0 = test::exp2_1((-a) / 6) * ((1 - res.a1) - res.a2);
    }
  }
  const Resonator& resonator(int k) const { return res_[k]; }

  double step(double x, double g) {
    double out = 0;
    for (Resonator& r : res_) {
      // The terms are grouped as the node groups them, so the output matches bit for bit.
      const double y = (r.a1 * r.y1 + r.b0 * x) + r.a2 * r.y2;
      r.y2 = r.y1;
      r.y1 = y;
      // A gain of 0 silences the output, but y1 and y2 still advance, so the resonators keep
      // ringing for the frames that follow.
      out = g * y + out;
    }
    return out;
  }

 private:
  Resonator res_[5];
};

// The node's resonator record k of a row: b0, a1, a2, y1, y2.
const StereoValue* record(Node* node, int row, int k) {
  // Records run row by row, five per row, each five StereoValues long. For example, row 2, formant
  // 3 starts at (2 * 5 + 2) * 5 = 60.
  return static_cast<const StereoValue*>(node->state) + (row * 5 + k) * 5;
}

// One evaluation builds every row's coefficients, bit for bit, both lanes.
TEST(FormantFilter, BuildsTheWholeTableAtTheFirstEvaluation) {
  NodeHarness h;
  // The parameter selects row 3, yet the loop below expects all 25 rows to be built.
  Node* node = h.make(op::kFormantFilter, {h.source(0.0), h.source(1.0)}, {3});
  set_sample_stamp(6);  // the first evaluation is not a ControlTick
  // aux is all zero before the first evaluation and 1.0 in both lanes after it.
  EXPECT_TRUE(all_bits_zero(node->aux));
  h.step(node);
  ASSERT_NE(node->state, nullptr);
  EXPECT_EQ(node->aux.left(), 1.0);
  EXPECT_EQ(node->aux.right(), 1.0);
  for (int row = 0; row < 25; ++row) {
    const FormantModel model(row);
    for (int k = 0; k < 5; ++k) {
      const StereoValue* rec = record(node, row, k);
      const double expected[3] = {model.resonator(k).b0, model.resonator(k).a1,
                                  model.resonator(k).a2};
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(bits_of(rec[c].left()), bits_of(expected[c]))
            << "row " << row << " formant " << k + 1 << " coefficient " << c;
        EXPECT_EQ(bits_of(rec[c].right()), bits_of(expected[c]))
            << "row " << row << " formant " << k + 1 << " coefficient " << c;
      }
    }
  }
  // Built once: later evaluations keep the block.
  void* block = node->state;
  // Forty more frames, control ticks included, must leave the state pointer unchanged.
  for (int frame = 0; frame < 40; ++frame) h.step(node);
  EXPECT_EQ(node->state, block);
}

// Row 0, formant 1 (800 Hz, 80 Hz, 0): the approximate sine shows in cs.
TEST(FormantFilter, RowZeroFormantOne) {
  NodeHarness h;
  Node* node = h.make(op::kFormantFilter, {h.source(0.0), h.source(1.0)}, {0});
  h.step(node);
  const StereoValue* rec = record(node, 0, 0);
  EXPECT_NEAR(rec[0].left(), 0.012847, 1e-6) << "b0";
  EXPECT_NEAR(rec[1].left(), 1.975820, 1e-6) << "a1";
  EXPECT_NEAR(rec[2].left(), -0.988667, 1e-6) << "a2";
}

// A constant 1 settles at the sum of the row's zero-frequency gains 2^(-A/6).
TEST(FormantFilter, DirectCurrentGain) {
  // Row 0's attenuations 0, 6, 32, 20 and 50 give 1 + 0.5 + 0.0248 + 0.0992 + 0.0031, which is
  // about 1.6271.
  NodeHarness h;
  Node* node = h.make(op::kFormantFilter, {h.source(1.0), h.source(1.0)}, {0});
  StereoValue y;
  // The frames are plenty for the narrow resonators to settle on the constant input.
  for (int frame = 0; frame < 20000; ++frame) y = h.step(node);
  EXPECT_NEAR(y.left(), 1.6271, 1e-4);
  EXPECT_NEAR(y.right(), 1.6271, 1e-4);
}

TEST(FormantFilter, MatchesTheModelBitForBit) {
  for (uint16_t row : {0, 7, 10, 24}) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    test::Uniform u(row + 3);
    NodeHarness h;
    Node* x = h.source(0.0);
    Node* gain = h.source(0.0);
    Node* node = h.make(op::kFormantFilter, {x, gain}, {row});
    FormantModel left(row), right(row);
    for (int frame = 0; frame < 300; ++frame) {
      x->out = u.pair(-1, 1);
      // Gain 0 now and then: silent output, the resonators run on.
      gain->out = frame % 50 < 10 ? StereoValue() : u.pair(-2, 2);
      const StereoValue y = h.step(node);
      test::FpGuard mode;
      const double l = left.step(x->out.left(), gain->out.left());
      const double r = right.step(x->out.right(), gain->out.right());
      ASSERT_EQ(bits_of(y.left()), bits_of(l)) << "frame " << frame;
      ASSERT_EQ(bits_of(y.right()), bits_of(r)) << "frame " << frame;
    }
  }
}

// Two nodes on one input keep their own blocks and states.
TEST(FormantFilter, NodesAreIndependent) {
  NodeHarness h;
  Node* x = h.source(0.0);
  Node* a = h.make(op::kFormantFilter, {x, h.source(1.0)}, {0});
  Node* b = h.make(op::kFormantFilter, {x, h.source(1.0)}, {10});
  // Stepping the sum node evaluates a and b each frame, which is why their out values can be
  // checked after it.
  Node* both = h.make(op::kAdd, {a, b});
  FormantModel model_a(0), model_b(10);
  test::Uniform u(5);
  for (int frame = 0; frame < 100; ++frame) {
    x->out = StereoValue::both(u(-1, 1));
    h.step(both);
    test::FpGuard mode;
    ASSERT_EQ(bits_of(a->out.left()), bits_of(model_a.step(x->out.left(), 1.0)));
    ASSERT_EQ(bits_of(b->out.left()), bits_of(model_b.step(x->out.left(), 1.0)));
  }
  // Each node owns its block, so coefficients and resonator states are not shared, even on a
  // shared input.
  EXPECT_NE(a->state, b->state);
}

TEST(FormantFilter, LoaderRejectsRowsBeyondTheTable) {
  for (uint16_t row : {uint16_t{24}, uint16_t{25}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(row);
    test::TestSong t;
    t.master(t.node(op::kFormantFilter, {t.constant(0.5f), t.constant(1)}, {row}));
    const auto error = ValidateSong(t.build(64));
    // Row 24 passes validation. Rows 25 and 0xFFFF must fail with a message naming the row.
    if (row <= 24) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("vowel row " + std::to_string(row) + " is above 24"), std::string::npos)
          << *error;
    }
  }
}

}  // namespace
}  // namespace exm
