/*
 * Checks the reverb node against ReverbLane, a per-lane model: eight damped feedback combs are
 * summed and passed through four allpasses and a DC blocker. Both lanes' combs take the mono sum
 * times level cubed. The wet lanes are then mixed by width and crossfaded with the dry input by
 * mix. Reverb wraps a harness with six sources: input, level, room, damp, mix and width. The
 * node's aux holds the wet pair. The tests compare bit for bit, time an impulse's first arrival,
 * and check mix, width and level edge cases.
 */
#include "effects/reverb.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/effects/lane_model.h"

namespace exm {
namespace {

using test::bits;
using test::lane;
using test::max_of;
using test::min_of;
using test::NodeHarness;

const double kG = std::bit_cast<double>(0x3FE3C6A700000000ull);
const double kR = std::bit_cast<double>(0x3FEFD18000000000ull);

double clamp_unit(double x) { return max_of(0.0, min_of(1.0, x)); }

// One lane's combs, allpasses and DC blocker; the caller mixes the two lanes.
struct ReverbLane {
  int lane;
  std::array<std::vector<double>, 12> lines;
  std::array<int, 12> pos{};
  std::array<double, 8> memory{};
  double dc_in = 0, dc_out = 0;

  explicit ReverbLane(int k) : lane(k) {
    const int base[12] = {225, 341, 441, 556, 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    for (int i = 0; i < 12; ++i)
      lines[i].assign(base[i] + (i % 2 == lane ? 23 : 0), 0.0);  // left: even i
  }
  // Returns the wet value for comb input u.
  double step(double u, double fb, double damp) {
    double acc = 0;
    // Running downward sums every comb into acc before allpasses 3, 2, 1 and 0 process it in turn.
    for (int i = 11; i >= 0; --i) {
      double& cell = lines[i][pos[i]];
      const double d = cell;
      if (i >= 4) {
        acc = acc + d;
        const double w = d * fb + u;
        // A one-pole low-pass in the feedback path: damp 0 stores w itself, and damp 1 keeps the
        // old memory.
        memory[i - 4] = (memory[i - 4] - w) * damp + w;
        cell = memory[i - 4];
      } else {
        // The allpass stores v = d * G + acc and passes d - v * G. On an empty line this gives -G
        // * acc.
        const double v = d * kG + acc;
        acc = d - v * kG;
        cell = v;
      }
      // Each line's position wraps to 0 at its length, so a value written now is read again after
      // exactly that many samples.
      pos[i] = pos[i] + 1 < static_cast<int>(lines[i].size()) ? pos[i] + 1 : 0;
    }
    // The DC blocker computes y = x - x_prev + R * y_prev.
    dc_out = (acc - dc_in) + dc_out * kR;
    dc_in = acc;
    return dc_out;
  }
};

struct Reverb {
  NodeHarness h;
  Node* in[6];
  Node* node;
  Reverb(StereoValue level, double room, double damp, double mix, double width) {
    in[0] = h.source(0.0);
    in[1] = h.source(level);
    in[2] = h.source(room);
    in[3] = h.source(damp);
    in[4] = h.source(mix);
    in[5] = h.source(width);
    node = h.make(op::kReverb, {in[0], in[1], in[2], in[3], in[4], in[5]});
  }
  StereoValue step(StereoValue x) {
    in[0]->out = x;
    return h.step(node);
  }
};

TEST(Reverb, MatchesLaneModelOverRandomInputs) {
  Reverb r(StereoValue(), 0, 0, 0, 0);
  test::RandomInputs random(11);
  ReverbLane model[2] = {ReverbLane(0), ReverbLane(1)};
  test::FpGuard guard;
  for (int s = 0; s < 5000; ++s) {
    const StereoValue x = random.pair(-1, 1);
    // Every parameter is read on every sample, out of range too.
    for (int k = 1; k < 6; ++k) r.in[k]->out = random.pair(-0.2, 1.2);
    const StereoValue y = r.step(x);
    double wet[2], expected[2];
    for (int k = 0; k < 2; ++k) {
      const double g = lane(r.in[1]->out, k);
      // u = max(g^3, 0) (L + R), so a negative or zero level feeds no signal into the combs.
      const double u = max_of((g * g) * g, 0.0) * (x.left() + x.right());
      // Room is floored at 0 and mapped linearly: room 0 gives 0.703125 and room 1 gives 0.984375.
      const double fb = max_of(lane(r.in[2]->out, k), 0.0) * 0.28125 + 0.703125;
      wet[k] = model[k].step(u, fb, clamp_unit(lane(r.in[3]->out, k)));
    }
    for (int k = 0; k < 2; ++k) {
      const double wd = clamp_unit(lane(r.in[5]->out, k));
      // Width 1 keeps each lane's own wet signal, and width 0 gives both lanes half of each.
      const double mixed = ((1.0 - wd) * 0.5) * wet[1 - k] + ((wd + 1.0) * 0.5) * wet[k];
      const double xk = lane(x, k);
      // Mix 0 returns xk exactly. Mix 1 gives (mixed - xk) + xk, equal to mixed only up to
      // rounding.
      expected[k] = (mixed - xk) * clamp_unit(lane(r.in[4]->out, k)) + xk;
    }
    ASSERT_TRUE(test::same_lanes(r.node->aux, wet[0], wet[1])) << "wet, sample " << s;
    ASSERT_TRUE(test::same_lanes(y, expected[0], expected[1])) << "sample " << s;
  }
}

// An impulse on the left lane reaches both lanes' shortest combs and passes the
// four empty allpasses at once, each multiplying it by -G.
TEST(Reverb, FirstArrivalsScaledByGToTheFourth) {
  Reverb r(StereoValue::both(1.0), 0.5, 0.0, 1.0, 1.0);
  test::FpGuard guard;
  double g4 = 1.0;
  // Builds (-G)^4 with the same arithmetic as the allpasses on empty lines, where 0 - v * G is
  // applied four times.
  for (int k = 0; k < 4; ++k) g4 = 0.0 - g4 * kG;
  int first[2] = {-1, -1};
  double value[2] = {0, 0};
  for (int s = 0; s < 1200; ++s) {
    const StereoValue y = r.step(StereoValue::pair(s == 0 ? 1.0 : 0.0, 0.0));
    for (int k = 0; k < 2; ++k)
      if (first[k] < 0 && lane(y, k) != 0) first[k] = s, value[k] = lane(y, k);
  }
  // The right lane's shortest comb is 1116 long and the left lane's is 1139. The allpass lines are
  // still all zero when the impulse arrives, and with damp 0 and mix 1 the output equals the wet
  // value.
  EXPECT_EQ(first[1], 1116);
  EXPECT_EQ(first[0], 1139);
  EXPECT_EQ(bits(value[1]), bits(g4));
  EXPECT_EQ(bits(value[0]), bits(g4));
}

TEST(Reverb, MixWidthAndLevel) {
  struct Row {
    const char* name;
    double level, mix, width;
  } rows[] = {
      {"mix 0: the input, exactly", 1.0, 0.0, 1.0},
      {"width 0: both lanes the mean wet signal", 1.0, 1.0, 0.0},
      {"level 0: no wet signal", 0.0, 1.0, 1.0},
      {"negative level: no wet signal", -0.5, 1.0, 1.0},
  };
  for (const Row& row : rows) {
    Reverb r(StereoValue::both(row.level), 0.9, 0.2, row.mix, row.width);
    test::RandomInputs random(5);
    bool heard_wet = false;
    for (int s = 0; s < 3000; ++s) {
      const StereoValue x = random.pair(-1, 1);
      const StereoValue y = r.step(x);
      const StereoValue wet = r.node->aux;
      heard_wet = heard_wet || wet.left() != 0;
      if (row.mix == 0) {
        ASSERT_TRUE(test::same_lanes(y, x.left(), x.right())) << row.name << " sample " << s;
      } else if (row.width == 0) {
        test::FpGuard guard;
        // Summed in this order so the mean matches the node's rounding.
        const double mean = 0.5 * wet.right() + 0.5 * wet.left();
        ASSERT_TRUE(
            test::same_lanes(y, (mean - x.left()) + x.left(), (mean - x.right()) + x.right()))
            << row.name << " sample " << s;
      } else {
        // With no wet signal and mix 1, the output is (0 - x) + x, which is exactly 0.
        ASSERT_TRUE(test::same_lanes(y, 0.0, 0.0)) << row.name << " sample " << s;
      }
    }
    // Only a positive level ever puts a nonzero value into the wet pair.
    EXPECT_EQ(heard_wet, row.level > 0) << row.name;
  }
}

}  // namespace
}  // namespace exm
