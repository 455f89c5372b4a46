/*
 * Checks the Shaper and Compressor nodes. ShaperLane and CompressorLane are per-lane models that
 * recompute their coefficients on ControlTicks, the first frame and every 16th after it. Under
 * FpGuard they are compared bit for bit with node output over random inputs. Other tests pin
 * curves and fields at chosen drives, and the hard clip exactly at its threshold. They also pin
 * compressor coefficients from attack and release times, the law above and below the threshold,
 * independent detection per lane, and DetectorLevel.
 */
#include "effects/dynamics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/effects/lane_model.h"

namespace exm {
namespace {

using test::bits;
using test::exp2_lane;
using test::lane;
using test::max_of;
using test::min_of;
using test::NodeHarness;
using test::RandomInputs;

const double kTiny = std::bit_cast<double>(0x3EE4F8B600000000ull);
const double kSineOffset = std::bit_cast<double>(0x3FB9999A00000000ull);
// Just below 1; the soft curve clamps its drive to at most this.
const double kDriveBound = 32691.0 / 32768.0;

// One lane of the shaper, from its description.
struct ShaperLane {
  int mode;
  double k = 0, norm = 0, pre = 0, post = 0;
  double step(bool control, double x, double drive, double gain) {
    if (control) {
      // The post gain is exp2((gain - 0.75) * 128 / 6), so gain 0.75 gives exponent 0. The pre
      // gain is its reciprocal, so the gain shifts the level going into the curve while the output
      // is scaled back.
      post = exp2_lane(((gain - 0.75) * 128.0) / 6.0);
      pre = 1.0 / post;
      const double d = max_of(drive, 0.0);
      if (mode == 0) {
        // Soft curve: s = sqrt(clamped drive) and k = 2s / (1 - s). Drive 0 gives k = 0, the
        // identity; the bound gives about 1699.23. The curve (k + 1)u / (k|u| + 1) has slope k + 1
        // at 0 and approaches (k + 1) / k for large inputs.
        const double s = std::sqrt(min_of(d, kDriveBound));
        k = (s + s) / (1.0 - s);
      } else if (mode == 3) {
        // Hard threshold k = exp2(-8d^2): drive 0 gives 1 and drive 1 gives 1/256. Inputs beyond
        // the threshold give plus or minus 1, and inputs inside it give u / k.
        k = exp2_lane(-((d * d) * 8.0));
      } else if (mode == 4) {
        k = (d * d) * 32.0 + kTiny;
        // The sine normaliser uses sin(k) only while k is below 1, and a fixed scale otherwise.
        norm = k < 1.0 ? 1.0 / (test::sin_lane(k) + kSineOffset) : 1.0 / (kSineOffset + 1.0);
      }
    }
    const double u = pre * x;
    double y = 0;
    if (mode == 0) y = ((k + 1.0) * u) / (std::fabs(u) * k + 1.0);
    if (mode == 3) y = std::fabs(u) > k ? (u > 0 ? 1.0 : -1.0) : u / k;
    if (mode == 4) y = norm * test::sin_lane(((k + kSineOffset) - k * u) * u);
    return post * y;
  }
};

TEST(Shaper, MatchesLaneModelOverRandomInputs) {
  // Mode 1 is included to check that a mode without a curve matches the model's 0.
  for (int mode : {0, 3, 4, 1}) {
    NodeHarness h;
    RandomInputs r(mode + 1);
    Node* x = h.source(0.0);
    Node* drive = h.source(0.0);
    Node* gain = h.source(0.0);
    Node* n = h.make(op::kShaper, {x, drive, gain}, {static_cast<uint16_t>(mode)});
    ShaperLane model[2] = {{mode}, {mode}};
    test::FpGuard guard;
    for (int s = 0; s < 400; ++s) {
      x->out = r.pair(-2, 2);
      drive->out = r.pair(-0.3, 1.2);
      gain->out = r.pair(0.6, 0.9);
      const StereoValue y = h.step(n);
      double expected[2];
      for (int k = 0; k < 2; ++k)
        expected[k] =
            model[k].step(s % 16 == 0, lane(x->out, k), lane(drive->out, k), lane(gain->out, k));
      ASSERT_TRUE(test::same_lanes(y, expected[0], expected[1]))
          << "mode " << mode << " sample " << s;
    }
  }
}

// The curves at their named drives, gain input 0.75 (G = exp2(0), just below 1).
TEST(Shaper, CurvesAtNamedDrives) {
  const double g = exp2_lane(0.0);
  const double sb = std::sqrt(kDriveBound);
  struct Row {
    const char* name;
    uint16_t mode;
    double drive;
    double x;
    double expected;  // output
    double tolerance;
  } rows[] = {
      {"soft, drive 0: identity", 0, 0.0, 0.3, 0.3, 1e-15},
      {"soft, negative drive acts as 0", 0, -0.5, -0.3, -0.3, 1e-15},
      {"soft, drive 1 clamps: slope k + 1 at the origin", 0, 1.0, 1e-12,
       1e-12 * ((sb + sb) / (1 - sb) + 1), 1e-17},
      {"soft, drive 1: large inputs approach (k + 1) / k", 0, 1.0, 1e6,
       ((sb + sb) / (1 - sb) + 1) / ((sb + sb) / (1 - sb)), 1e-5},
      {"hard, drive 1: above 1/256 clips to +1", 1 + 2, 1.0, 0.0040, g, 0},
      {"hard, drive 1: below -1/256 clips to -1", 3, 1.0, -0.0040, -g, 0},
      {"hard, drive 1: zero stays zero", 3, 1.0, 0.0, 0.0, 0},
      {"hard, drive 0: threshold exp2(0)", 3, 0.0, 0.5, 0.5, 1e-10},
      // Within the sine kernel's error, which is about 1 % near zero.
      {"sine, drive 0: about sin(0.1 u) / (sin(a) + 0.1)", 4, 0.0, 0.2,
       std::sin(0.1 * 0.2) / (1e-5 + 0.1), 3e-3},
      {"sine, drive 0.25: fixed scale 1 / 1.1", 4, 0.25, 0.1,
       std::sin((2.00001 + 0.1 - 2.00001 * 0.1) * 0.1) / 1.1, 2e-3},
      {"mode 1 has no curve", 1, 0.5, 0.5, 0.0, 0},
  };
  for (const Row& r : rows) {
    NodeHarness h;
    Node* n = h.make(op::kShaper, {h.source(r.x), h.source(r.drive), h.source(0.75)}, {r.mode});
    const double y = h.step(n).left();
    // A tolerance of 0 demands the exact bit pattern.
    if (r.tolerance == 0)
      EXPECT_EQ(bits(y), bits(r.expected)) << r.name << ": " << y;
    else
      EXPECT_NEAR(y, r.expected, r.tolerance) << r.name;
  }
}

TEST(Shaper, FieldsAtNamedDrives) {
  struct Row {
    const char* name;
    uint16_t mode;
    double drive;
    double factor, normaliser;
  } rows[] = {
      {"soft, drive 1: k about 1699.23", 0, 1.0, 1699.23, 0},
      {"hard, drive 1: threshold about 1/256", 3, 1.0, 1.0 / 256, 0},
      {"sine, drive 0: a = 1e-5", 4, 0.0, 1e-5, 1 / (1e-5 + 0.1)},
      {"sine, drive 0.176: a just below 1 scales by sin(a)", 4, 0.176, 0.176 * 0.176 * 32 + 1e-5,
       1 / (std::sin(0.176 * 0.176 * 32) + 0.1)},
      {"sine, drive 0.1768: a just above 1 takes the fixed scale", 4, 0.1768, 1.00027, 1 / 1.1},
  };
  for (const Row& r : rows) {
    NodeHarness h;
    Node* n = h.make(op::kShaper, {h.source(0.1), h.source(r.drive), h.source(0.75)}, {r.mode});
    h.step(n);
    const auto& f = n->fields<ShaperFields>();
    // The factor uses a relative tolerance of 1e-4 because its values range from 1e-5 to about
    // 1700.
    EXPECT_NEAR(f.curve_factor.left(), r.factor, r.factor * 1e-4) << r.name;
    EXPECT_NEAR(f.curve_normaliser.left(), r.normaliser, 3e-3) << r.name;
  }
}

TEST(Shaper, HardClipAtItsThresholdGivesTheClipLevel) {
  NodeHarness h;
  Node* x = h.source(0.0);
  Node* n = h.make(op::kShaper, {x, h.source(0.5), h.source(0.75)}, {3});
  h.step(n);
  const auto& f = n->fields<ShaperFields>();
  test::FpGuard guard;
  // Choose the input whose pre-gained value lands exactly on the threshold.
  const double k = f.curve_factor.left();
  for (double sign : {1.0, -1.0}) {
    // Starts from k / pre and steps with nextafter, away from zero, until pre * v equals the
    // threshold exactly. Then |u| > k is false, u / k is exactly plus or minus 1, and the output
    // is the post gain.
    double v = sign * k / f.pre_gain.left();
    while (f.pre_gain.left() * v != sign * k) v = std::nextafter(v, sign * 2 * k);
    x->out = StereoValue::both(v);
    EXPECT_EQ(h.step(n).left(), f.post_gain.left() * sign) << "sign " << sign;
  }
}

// One lane of the compressor.
struct CompressorLane {
  double attack = 0, release = 0, slope = 0, threshold = 0, envelope = 0;
  // The inputs are signal, detector, threshold, ratio, attack and release. Release time is scaled
  // by 10 against attack. slope = exp2(6 * ratio): -1/6 gives 0.5, 1/6 gives 2. threshold = (input
  // - 0.75) * 128: 0.75 gives 0 and 0 gives -96.
  double step(bool control, const double in[6]) {
    const double K = std::bit_cast<double>(0xC0126BB1BBB50000ull);
    const double S = std::bit_cast<double>(0x40B60CCC00000000ull);
    const double B = std::bit_cast<double>(0x3FF71547652B0000ull);
    if (control) {
      attack = exp2_lane((K / (max_of(in[4], kTiny) * S)) * B);
      release = exp2_lane((K / ((max_of(in[5], kTiny) * S) * 10.0)) * B);
      slope = exp2_lane(in[3] * 6.0);
      threshold = (in[2] - 0.75) * 128.0;
    }
    // Level is 6 log2 of the detector magnitude: 4 gives 12 and 0.25 gives -12. kTiny keeps a
    // silent detector finite.
    const double level = 6.0 * test::log2_lane(std::fabs(in[1]) + kTiny);
    // The envelope uses the attack coefficient while the level rises past it, and release
    // otherwise.
    const double k = envelope < level ? attack : release;
    envelope = (envelope - level) * k + level;
    const double over = envelope - threshold;
    // The law applies above the threshold when slope is 1 or less (compression), and at or below
    // it when slope is above 1 (expansion). For example, slope 0.5 with 12 over gives exp2(-1) =
    // 0.5.
    const bool applies = (over > 0 && slope <= 1) || (!(over > 0) && !(slope <= 1));
    const double gain = applies ? exp2_lane(((slope - 1.0) * over) / 6.0) : 1.0;
    return in[0] * gain;
  }
};

TEST(Compressor, MatchesLaneModelOverRandomInputs) {
  struct Row {
    const char* name;
    double ratio_lo, ratio_hi;
    bool sidechain;
  } rows[] = {
      {"compression, own signal", -0.4, -0.01, false},
      {"expansion, sidechain", 0.01, 0.4, true},
      {"both laws, sidechain", -0.3, 0.3, true},
  };
  for (const Row& row : rows) {
    NodeHarness h;
    RandomInputs r(7);
    Node* in[6];
    for (Node*& n : in) n = h.source(0.0);
    // Without a sidechain, the detector is the same source node as the signal.
    in[1] = row.sidechain ? in[1] : in[0];
    Node* c = h.make(op::kCompressor, {in[0], in[1], in[2], in[3], in[4], in[5]});
    CompressorLane model[2];
    test::FpGuard guard;
    for (int s = 0; s < 2000; ++s) {
      // A signal whose level wanders slowly across the threshold.
      const double swell = 0.02 + std::fabs(std::sin(s * 0.003));
      in[0]->out = r.pair(-swell, swell);
      if (row.sidechain) in[1]->out = r.pair(-1.5, 1.5);
      in[2]->out = r.pair(0.6, 0.8);
      in[3]->out = r.pair(row.ratio_lo, row.ratio_hi);
      in[4]->out = r.pair(-0.1, 0.2);
      in[5]->out = r.pair(0.0, 0.1);
      const StereoValue y = h.step(c);
      double expected[2];
      for (int k = 0; k < 2; ++k) {
        double lanes[6];
        for (int i = 0; i < 6; ++i) lanes[i] = lane(in[i]->out, k);
        expected[k] = model[k].step(s % 16 == 0, lanes);
      }
      ASSERT_TRUE(test::same_lanes(y, expected[0], expected[1])) << row.name << " sample " << s;
    }
  }
}

TEST(Compressor, CoefficientsFromTimes) {
  NodeHarness h;
  Node* attack = h.source(0.0);
  Node* release = h.source(1.0);
  Node* c = h.make(op::kCompressor, {h.source(0.5), h.source(0.5), h.source(0.75),
                                     h.source(-1.0 / 6), attack, release});
  // This first step is a ControlTick, so every field is set from the inputs.
  h.step(c);
  const auto& f = c->fields<CompressorFields>();
  // Attack 0 uses 1e-5: about exp2(-117.7), a jump to a rising level.
  EXPECT_NEAR(std::log2(f.attack_coefficient.left()), -117.7, 0.1);
  // Release 1 = 1.28 s: 99 % of the way in 56448 samples.
  EXPECT_NEAR(std::pow(f.release_coefficient.left(), 56448.0), 0.01, 1e-4);
  EXPECT_NEAR(f.slope.left(), 0.5, 1e-5);
  EXPECT_EQ(f.threshold.left(), 0.0);
  attack->out = StereoValue::both(1.0);
  // The 16 steps reach stamp 17, a ControlTick, which reloads attack from 1. An attack time of 1
  // reaches 99 % in 5644.8 samples, a tenth of the release figure.
  for (int s = 0; s < 16; ++s) h.step(c);
  EXPECT_NEAR(std::pow(f.attack_coefficient.left(), 5644.8), 0.01, 1e-4);
}

// Settled levels with an instant attack: where the law applies the output level
// is T + R * over, elsewhere the input passes unchanged, bit for bit.
TEST(Compressor, LawAboveAndBelowTheThreshold) {
  const double inf = INFINITY;
  struct Row {
    const char* name;
    double threshold_input, ratio_input, detector;
    double expected_gain;  // inf: the exact input
  } rows[] = {
      {"2:1 above: 12 over becomes 6", 0.75, -1.0 / 6, 4.0, 0.5},
      {"2:1 below: untouched", 0.75, -1.0 / 6, 0.25, inf},
      {"1:2 below: 12 under becomes 24", 0.75, 1.0 / 6, 0.25, 0.25},
      {"1:2 above: untouched", 0.75, 1.0 / 6, 4.0, inf},
      {"slope 1: exp2(0)", 0.75, 0.0, 4.0, 0.9999999999708962},
      {"silent detector, threshold -96, 1:2", 0.0, 1.0 / 6, 0.0,
       std::exp2((6 * std::log2(1e-5) + 96) / 6)},
  };
  for (const Row& r : rows) {
    NodeHarness h;
    Node* x = h.source(StereoValue::pair(0.3, -0.7));
    Node* c = h.make(op::kCompressor, {x, h.source(r.detector), h.source(r.threshold_input),
                                       h.source(r.ratio_input), h.source(0.0), h.source(0.001)});
    StereoValue y;
    for (int s = 0; s < 4000; ++s) y = h.step(c);
    if (r.expected_gain == inf) {
      EXPECT_EQ(bits(y.left()), bits(0.3)) << r.name;
      EXPECT_EQ(bits(y.right()), bits(-0.7)) << r.name;
    } else {
      EXPECT_NEAR(y.left() / 0.3, r.expected_gain, 1e-4) << r.name;
      EXPECT_NEAR(y.right() / -0.7, r.expected_gain, 1e-4) << r.name;
    }
  }
}

TEST(Compressor, LanesDetectOnTheirOwn) {
  NodeHarness h;
  Node* x = h.source(0.5);
  Node* c = h.make(op::kCompressor, {x, h.source(StereoValue::pair(4.0, 0.0)), h.source(0.75),
                                     h.source(-1.0 / 6), h.source(0.0), h.source(0.01)});
  StereoValue y;
  for (int s = 0; s < 200; ++s) y = h.step(c);
  // Left: detector 4 is 12 over a threshold of 0, and 2:1 gives gain 0.5, so 0.5 becomes 0.25.
  // Right: a silent detector stays below, so the right input passes unchanged.
  EXPECT_NEAR(y.left(), 0.25, 1e-4);
  EXPECT_EQ(y.right(), 0.5);
}

TEST(Compressor, DetectorLevel) {
  test::FpGuard guard;
  // DetectorLevel is the engine's function. Input 0 gives 6 log2(kTiny), and -2 gives 6 log2(2) =
  // 6.
  const StereoValue level = DetectorLevel(StereoValue::pair(0.0, -2.0));
  EXPECT_NEAR(level.left(), -99.658, 1e-3);
  EXPECT_NEAR(level.right(), 6.0, 1e-4);
}

}  // namespace
}  // namespace exm
