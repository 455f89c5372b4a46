/*
 * Checks the Noise node against a scalar model of both lanes: a three-stage pink filter, a brown
 * random walk held within ±1 by redraws, and a colour crossfade from white through pink to brown.
 * Every draw advances one shared random sequence for both lanes, so the model must draw exactly as
 * often, and in the same order, as the node. Tests compare outputs and the filter and walk state
 * slots bit for bit, check how a zero colour behaves, run the walk for a million frames, and check
 * that nodes evaluated in turn read one sequence; each calls init_constants so the node and the
 * model start at the same point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/sources/source_models.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;
using test::lane;
using test::lane_bits;
using test::max_of;
using test::min_of;
using test::NodeHarness;
using test::slot;
using test::Uniform;

double coefficient(uint64_t b) { return std::bit_cast<double>(b); }
// Taken from bit patterns so the model multiplies by exactly the node's values; in step, a0-a2
// scale each stage's state, b0-b2 its input, d the raw draw and g the summed output.
const double a0 = coefficient(0x3FEFECC000000000), b0 = coefficient(0x3FB95B1400000000),
             a1 = coefficient(0x3FEED0E500000000), b1 = coefficient(0x3FD2FA1FF0000000),
             a2 = coefficient(0x3FE23D7100000000), b2 = coefficient(0x3FF0D7D300000000),
             d = coefficient(0x3FC7A78600000000), g = coefficient(0x3FC9999900000000);

// The shared sequence, both lanes: every draw advances both.
struct SharedNoise {
  test::LaneNoise lanes[2] = {test::left_noise(), test::right_noise()};
  // Always advances both lanes, even when only one needs a value, as the node does.
  void draw(double w[2]) {
    w[0] = lanes[0].next();
    w[1] = lanes[1].next();
  }
};

// Both lanes of a Noise node; the walk's redraws tie the lanes together.
struct NoiseModel {
  // Per lane: the three filter stages, checked against slots 4 to 6, and the walk level, checked
  // against slot 7.
  double pink_state[2][3] = {};
  double brown_level[2] = {};

  void step(SharedNoise& noise, const double colour[2], const double gain[2], double out[2]) {
    double w[2];
    noise.draw(w);
    // Compared by bits, so only +0.0 in both lanes takes this path and leaves all state untouched;
    // -0.0 has its sign bit set and runs the filters and the walk.
    if (bits(colour[0]) == 0 && bits(colour[1]) == 0) {
      for (int l = 0; l < 2; ++l) out[l] = gain[l] * w[l];
      return;
    }
    double p[2], step[2];
    for (int l = 0; l < 2; ++l) {
      double* s = pink_state[l];
      s[0] = s[0] * a0 + w[l] * b0;
      s[1] = w[l] * b1 + a1 * s[1];
      s[2] = s[2] * a2 + w[l] * b2;
      // Summed left to right; under directed rounding another grouping can differ in the last bit.
      const double pink = (((s[0] + s[1]) + s[2]) + w[l] * d) * g;
      p[l] = max_of(-1.0, min_of(1.0, pink));
      step[l] = (0.125 * 0.5) * w[l];
      brown_level[l] = brown_level[l] + step[l];
    }
    auto outside = [&](int l) { return std::fabs(brown_level[l]) > 1.0; };
    // While either lane is outside ±1, a fresh pair is drawn for both lanes: an outside lane
    // undoes its step and takes the new one, while an inside lane only refreshes its step. Each
    // pass costs one draw, so one lane's bound changes what the other lane reads next.
    while (outside(0) || outside(1)) {
      const bool m[2] = {outside(0), outside(1)};
      double fresh[2];
      noise.draw(fresh);
      for (int l = 0; l < 2; ++l) {
        if (m[l]) brown_level[l] = brown_level[l] - step[l];
        step[l] = (0.125 * 0.5) * fresh[l];
        if (m[l]) brown_level[l] = brown_level[l] + step[l];
      }
    }
    for (int l = 0; l < 2; ++l) {
      // c is twice the colour: colour 0.25 gives c = 0.5, halfway from white to pink; colour 0.75
      // gives c = 1.5, halfway from pink to brown. Colours outside 0..1 extrapolate.
      const double c = colour[l] + colour[l];
      const double mixed =
          1.0 < c ? (brown_level[l] - p[l]) * (c - 1.0) + p[l] : (p[l] - w[l]) * c + w[l];
      out[l] = gain[l] * mixed;
    }
  }
};

void expect_state(Node* node, const NoiseModel& model, int frame) {
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(lane_bits(slot(node, 4 + k), l), bits(model.pink_state[l][k]))
          << "pink stage " << k << " lane " << l << " frame " << frame;
    ASSERT_EQ(lane_bits(slot(node, 7), l), bits(model.brown_level[l]))
        << "brown lane " << l << " frame " << frame;
  }
}

// Colours mostly within 0..1, sometimes outside, +0.0 or -0.0 in both lanes,
// or +0.0 in one lane only; brown-leaning so that the walk meets its bounds.
TEST(Noise, MatchesAModelOverRandomColours) {
  NodeHarness h;
  init_constants();
  Node* colour = h.source(0.0);
  Node* gain = h.source(1.0);
  Node* noise = h.make(op::kNoise, {colour, gain});
  SharedNoise shared;
  NoiseModel model;
  Uniform random(8);
  FpGuard guard;
  for (int frame = 0; frame < 20000; ++frame) {
    double c[2], gn[2] = {random(-2, 2), random(-2, 2)};
    switch (random.integer(0, 9)) {
      case 0:
        c[0] = c[1] = 0.0;
        break;
      case 1:
        c[0] = c[1] = -0.0;
        break;
      case 2:
        c[0] = 0.0, c[1] = random(0, 1);
        break;
      case 3:
        c[0] = random(-0.3, 0), c[1] = random(1, 1.3);
        break;
      default:
        c[0] = random(0.4, 1), c[1] = random(0.4, 1);
        break;
    }
    colour->out = StereoValue::pair(c[0], c[1]);
    gain->out = StereoValue::pair(gn[0], gn[1]);
    const StereoValue out = h.step(noise);
    double expected[2];
    model.step(shared, c, gn, expected);
    for (int l = 0; l < 2; ++l)
      ASSERT_EQ(lane_bits(out, l), bits(expected[l])) << "frame " << frame << " lane " << l;
    expect_state(noise, model, frame);
  }
  // The node drew exactly as often as the model.
  double next[2];
  shared.draw(next);
  const StereoValue drawn = random_pair();
  EXPECT_EQ(drawn.left(), next[0]);
  EXPECT_EQ(drawn.right(), next[1]);
}

// Colour +0.0 passes white noise and freezes the filters and the walk; -0.0,
// or zero in one lane only, runs them (the output of a zero lane stays white).
TEST(Noise, ZeroColourPassesWhiteNoise) {
  struct Row {
    const char* name;
    StereoValue colour;
    bool frozen;
  };
  const Row rows[] = {
      {"+0.0", StereoValue::both(0.0), true},
      {"-0.0", StereoValue::both(-0.0), false},
      {"+0.0 left only", StereoValue::pair(0.0, 0.7), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    init_constants();
    // 300 frames at colour 0.8 first make the filter and walk state nonzero, so a freeze is
    // visible; the model runs alongside to keep its copy of the sequence aligned.
    Node* colour = h.source(0.8);
    Node* noise = h.make(op::kNoise, {colour, h.source(0.5)});
    SharedNoise shared;
    NoiseModel model;
    for (int frame = 0; frame < 300; ++frame) {
      h.step(noise);
      FpGuard guard;
      const double c[2] = {0.8, 0.8}, gain[2] = {0.5, 0.5};
      double out[2];
      model.step(shared, c, gain, out);
    }
    colour->out = row.colour;
    for (int frame = 0; frame < 50; ++frame) {
      // The first 64 bytes of the node's slots, compared after the step to see whether anything
      // moved.
      alignas(16) unsigned char before[4 * 16];
      std::memcpy(before, noise->slots, sizeof before);
      double w[2];
      shared.draw(w);
      const StereoValue out = h.step(noise);
      // A zero-colour lane gives exactly gain times draw even when the filters run, since c is
      // zero and (p - w) * c + w leaves w.
      ASSERT_EQ(out.left(), 0.5 * w[0]) << "frame " << frame;
      EXPECT_EQ(std::memcmp(before, noise->slots, sizeof before) == 0, row.frozen)
          << "frame " << frame;
      if (!row.frozen) break;  // the walk may redraw: the sequence moves on
    }
  }
}

TEST(Noise, BrownWalkStaysWithinItsBoundsOverALongRun) {
  NodeHarness h;
  init_constants();
  Node* noise = h.make(op::kNoise, {h.source(1.0), h.source(1.0)});
  double lowest = 0, highest = 0;
  // Colour 1 gives pure brown, so only the walk and its redraws are exercised.
  for (int frame = 0; frame < 1'000'000; ++frame) {
    h.step(noise);
    const StereoValue level = slot(noise, 7);
    for (int l = 0; l < 2; ++l) {
      const double v = lane(level, l);
      if (std::fabs(v) > 1.0) FAIL() << "frame " << frame << " lane " << l << ": " << v;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  // The walk has pressed against both bounds, so steps were redrawn.
  EXPECT_LT(lowest, -0.97);
  EXPECT_GT(highest, 0.97);
}

// Every noise user draws from one sequence in evaluation order: a Noise after
// a brown Noise (with its redraws) or after a unison oscillator's seven random
// phases sees the values those left.
TEST(Noise, OneSequenceInEvaluationOrder) {
  struct Row {
    const char* name;
    int first;  // what precedes the white noise under the Add
  };
  enum { kBrown, kRandomPhases };
  const Row rows[] = {{"after a brown noise", kBrown},
                      {"after random unison phases", kRandomPhases}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    init_constants();
    Node* first = row.first == kBrown ? h.make(op::kNoise, {h.source(1.0), h.source(1.0)})
                                      : h.make(op::kUnisonOscillator,
                                               {h.source(0.01), h.source(0), h.source(0.5),
                                                h.source(0), h.source(0), h.source(1)},
                                               {0x1000});
    Node* white = h.make(op::kNoise, {h.source(0.0), h.source(1.0)});
    // The Add evaluates first before white, so white reads whatever draws first has left.
    Node* add = h.make(op::kAdd, {first, white});
    SharedNoise shared;
    NoiseModel brown;
    const double one[2] = {1.0, 1.0};
    for (int frame = 0; frame < 5000; ++frame) {
      h.step(add);
      FpGuard guard;
      double unused[2], w[2];
      if (row.first == kBrown) {
        // The brown model consumes the same draws, including redraws; its output is unneeded.
        brown.step(shared, one, one, unused);
      } else if (frame == 0) {
        // The unison oscillator's seven random phases take seven draws, on the first frame only.
        for (int k = 0; k < 7; ++k) shared.draw(unused);
      }
      shared.draw(w);
      ASSERT_EQ(white->out.left(), w[0]) << "frame " << frame;
      ASSERT_EQ(white->out.right(), w[1]) << "frame " << frame;
    }
  }
}

}  // namespace
}  // namespace exm
