/*
 * Checks the Biquad node against BiquadModel, an independent double-precision model of one lane,
 * bit for bit over random inputs. It also checks behaviour a listener would hear. A cascade must
 * equal a chain of single sections, and each response type must give its expected steady gain at
 * chosen frequencies. A 0 dB peak must be transparent and unsupported types silent. The cutoff
 * mapping must hit its ranges, and the loader must refuse stage counts the node cannot hold. In
 * the parameter word, the low four bits pick the type, bits 8-11 the stage count, and bits 0x40
 * and 0x80 the squared and key-tracked cutoffs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effects/filters.h"
#include "tests/effects/filter_model.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::bits_of;
using test::NodeHarness;

// One lane of a Biquad, written out from the cookbook formulas and the
// cascade's definition.
class BiquadModel {
 public:
  // The node's parameter word. The left and right models of one node share it.
  explicit BiquadModel(uint32_t word) : word_(word) {}

  // Returns one frame's output. New coefficients come only when control_tick is set; otherwise the
  // last set is reused. Each section is a transposed direct form II: the output is b0 * x plus the
  // first state, both states update from the section's input and output, and that output becomes
  // the next section's input.
  double step(bool control_tick, double x, double cutoff, double resonance, double gain,
              double mod_frequency) {
    const uint32_t type = word_ & 15;
    // Types 3-5 and 9-15 give 0 at once, without computing coefficients or touching state.
    if (type > 8 || (type >= 3 && type <= 5)) return 0;
    if (control_tick) coefficients(type, cutoff, resonance, gain, mod_frequency);
    const uint32_t n = (word_ >> 8) & 15;
    // A stage count n gives 2n sections and 0 gives one. For example, word 0x300 runs 6 sections.
    // The state arrays hold 12, the count for 6 stages, which is the loader's limit.
    const int sections = n == 0 ? 1 : static_cast<int>(2 * n);
    for (int i = 0; i < sections; ++i) {
      const double y = b0_ * x + s1_[i];
      s1_[i] = (b1_ * x - y * a1_) + s2_[i];
      s2_[i] = b2_ * x - y * a2_;
      x = y;
    }
    return x;
  }

 private:
  // The cutoff becomes a normalised frequency m from test::cutoff_model, and w = m * pi; the
  // cosine is sin1 shifted by half pi. Q is exp2(10 * resonance), so resonance 0 gives a Q of
  // about 1, and each further 0.1 doubles it.
  void coefficients(uint32_t type, double cutoff, double resonance, double gain,
                    double mod_frequency) {
    const double m = test::cutoff_model(cutoff, word_, mod_frequency);
    const double w = m * test::kPi;
    const double sn = test::sin1(w);
    const double cs = test::sin1(w + test::kHalfPi);
    const double q = test::exp2_1(resonance * 10);
    const double alpha = sn / (q + q);
    a0_ = alpha + 1;
    a2_ = 1 - alpha;
    a1_ = -(cs + cs);
    // Gain input 0.75 gives exponent 0, so A is about 1. The boost 0.75 + 6/128 used in
    // SteadyGains gives (6/128) * 0.5 * 128 / 6 = 0.5, so A = sqrt 2.
    const double A = test::exp2_1((((gain - 0.75) * 0.5) * 128) / 6);
    const double beta = (std::sqrt(A) * sn) / q;
    const double P = (A + 1) - (A - 1) * cs;
    const double S = (A + 1) + (A - 1) * cs;
    // Types 0, 1 and 2 set only the numerator over the shared denominator. Types 6, 7 and 8 also
    // replace the denominator, using A, beta and the shelf terms P and S.
    switch (type) {
      case 0:
        b0_ = (1 - cs) * 0.5, b1_ = 1 - cs, b2_ = (1 - cs) * 0.5;
        break;
      case 1:
        b0_ = (cs + 1) * 0.5, b1_ = -(cs + 1), b2_ = (cs + 1) * 0.5;
        break;
      case 2:
        b0_ = sn * 0.5, b1_ = 0, b2_ = -(sn * 0.5);
        break;
      case 6:
        b0_ = A * alpha + 1, b1_ = -(cs + cs), b2_ = 1 - A * alpha;
        a0_ = alpha / A + 1, a1_ = -(cs + cs), a2_ = 1 - alpha / A;
        break;
      case 7:
        b0_ = (beta + P) * A, b1_ = ((A - 1) - (A + 1) * cs) * A * 2, b2_ = (P - beta) * A;
        a0_ = beta + S, a1_ = -(((A - 1) + (A + 1) * cs) * 2), a2_ = S - beta;
        break;
      case 8:
        b0_ = (beta + S) * A, b1_ = -(((A - 1) + (A + 1) * cs) * A * 2), b2_ = (S - beta) * A;
        a0_ = beta + P, a1_ = ((A - 1) - (A + 1) * cs) * 2, a2_ = P - beta;
        break;
    }
    // Dividing every coefficient by a0 lets step use an implicit a0 of 1.
    const double r = 1 / a0_;
    b0_ *= r, b1_ *= r, b2_ *= r, a1_ *= r, a2_ *= r;
  }

  uint32_t word_;
  double b0_ = 0, b1_ = 0, b2_ = 0, a0_ = 0, a1_ = 0, a2_ = 0;
  // Two state values per section, for up to 12 sections.
  double s1_[12] = {}, s2_[12] = {};
};

// Every input and the voice's pitch change on every frame; the model reads the
// control values on ControlTicks only, the node must too.
TEST(Biquad, MatchesTheModelBitForBit) {
  // The words cover each supported type with and without stages, the squared and key-tracked
  // cutoff flags alone and combined, and the silent types.
  const uint16_t words[] = {0x0,   0x1,   0x2,   0x6,   0x7,   0x8,   0x100, 0x101, 0x102,
                            0x106, 0x107, 0x108, 0x200, 0x600, 0x40,  0x142, 0x80,  0x281,
                            0xC6,  0x1C8, 0x3,   0x9,   0xF,   0x3A7, 0x30F};
  for (uint16_t word : words) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
    // Seeding from the word gives each word its own repeatable input sequence.
    test::Uniform u(word + 1);
    NodeHarness h;
    Node* x = h.source(0.0);
    Node* cutoff = h.source(0.0);
    Node* resonance = h.source(0.0);
    Node* gain = h.source(0.0);
    Node* node = h.make(op::kBiquad, {x, cutoff, resonance, gain}, {word});
    Voice voice{};
    // The node reads the current voice's mod_frequency, and key-tracked words depend on it, so the
    // voice is set before stepping.
    set_current_voice(&voice);
    BiquadModel left(word), right(word);
    for (int frame = 0; frame < 300; ++frame) {
      x->out = u.pair(-1, 1);
      // Squared cutoff ignores the sign, so those words also get negative inputs.
      cutoff->out = (word & 0x40) ? u.pair(-1.2, 1.2) : u.pair(-0.2, 1.2);
      resonance->out = u.pair(-0.1, 0.4);
      gain->out = u.pair(0.5, 1.0);
      voice.mod_frequency = u.pair(0, 0.25);
      const StereoValue y = h.step(node);
      // The guard covers only the model, making its rounding match the node's.
      test::FpGuard mode;
      // The first frame and every 16th after it are the ControlTicks, so only those frames hand
      // new control values to the model.
      const bool control = frame % 16 == 0;
      const StereoValue in[4] = {x->out, cutoff->out, resonance->out, gain->out};
      const double l = left.step(control, in[0].left(), in[1].left(), in[2].left(), in[3].left(),
                                 voice.mod_frequency.left());
      const double r = right.step(control, in[0].right(), in[1].right(), in[2].right(),
                                  in[3].right(), voice.mod_frequency.right());
      ASSERT_EQ(bits_of(y.left()), bits_of(l)) << "frame " << frame << ": " << y.left() << " " << l;
      ASSERT_EQ(bits_of(y.right()), bits_of(r)) << "frame " << frame;
    }
  }
}

// n stages run max(1, 2n) sections: the same as that many one-section nodes in
// series, bit for bit.
TEST(Biquad, StagesAreSectionsInSeries) {
  const struct {
    uint16_t stages;
    int sections;
  } rows[] = {{0, 1}, {1, 2}, {2, 4}, {6, 12}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "stages " << row.stages);
    NodeHarness h;
    Node* x = h.source(0.0);
    Node* cutoff = h.source(0.55);
    Node* resonance = h.source(0.05);
    Node* gain = h.source(0.8);
    Node* cascade = h.make(op::kBiquad, {x, cutoff, resonance, gain},
                           {static_cast<uint16_t>(0x7 | row.stages << 8)});
    Node* chain = x;
    // Each single-section node filters the previous one and shares the same control sources.
    for (int i = 0; i < row.sections; ++i)
      chain = h.make(op::kBiquad, {chain, cutoff, resonance, gain}, {0x7});
    // The Add node pulls both branches, so one step advances the cascade and the chain in the same
    // frame.
    Node* both = h.make(op::kAdd, {cascade, chain});
    test::Uniform u(row.stages);
    for (int frame = 0; frame < 100; ++frame) {
      x->out = u.pair(-1, 1);
      h.step(both);
      ASSERT_EQ(bits_of(cascade->out.left()), bits_of(chain->out.left())) << "frame " << frame;
      ASSERT_EQ(bits_of(cascade->out.right()), bits_of(chain->out.right())) << "frame " << frame;
    }
  }
}

// Peak amplitude of the steady response to a sine of `w` radians per sample
// (w = 0: a constant 1).
double steady_gain(uint16_t word, double cutoff, double resonance, double gain, double w) {
  NodeHarness h;
  Node* x = h.source(0.0);
  Node* node =
      h.make(op::kBiquad, {x, h.source(cutoff), h.source(resonance), h.source(gain)}, {word});
  // Only frames from 4000 on count, so the start-up transient is excluded. With w = 0 the input is
  // a constant 1, and the result is the DC gain.
  double peak = 0;
  for (int frame = 0; frame < 8000; ++frame) {
    x->out = StereoValue::both(w == 0 ? 1.0 : std::sin(w * frame));
    const double y = h.step(node).left();
    if (frame >= 4000) peak = std::max(peak, std::abs(y));
  }
  return peak;
}

TEST(Biquad, SteadyGains) {
  // Cutoff input 0.6 is about 1/16 of Nyquist; w_c its angle.
  const double wc = std::exp2(-4.0) * M_PI;
  const double boost = 0.75 + 6.0 / 128;  // A = sqrt(2): peak and shelf gain 2
  // For the four low-pass sections, resonance -0.05 gives Q = exp2(-0.5) = 1/sqrt 2. A low-pass
  // section's gain at its cutoff is Q, so word 0x200 (two stages, four sections) gives (1/sqrt
  // 2)^4 = 1/4.
  const struct {
    const char* name;
    uint16_t word;
    double resonance, gain, w, expected, tolerance;
  } rows[] = {
      {"low-pass passes DC", 0x0, 0.0, 0.75, 0, 1.0, 1e-3},
      {"high-pass stops DC", 0x1, 0.0, 0.75, 0, 0.0, 1e-6},
      {"high-pass passes near Nyquist", 0x1, 0.0, 0.75, M_PI * 0.95, 1.0, 0.01},
      {"band-pass, resonance 0: gain about 1 at the cutoff", 0x2, 0.0, 0.75, wc, 1.0, 0.02},
      {"band-pass, resonance 0.1: gain about 2 at the cutoff", 0x2, 0.1, 0.75, wc, 2.0, 0.04},
      {"band-pass stops DC", 0x2, 0.1, 0.75, 0, 0.0, 1e-6},
      {"four low-pass sections at Q 1/sqrt 2: 1/4 at the cutoff", 0x200, -0.05, 0.75, wc, 0.25,
       0.01},
      {"peak +6 dB at the cutoff", 0x6, 0.0, boost, wc, 2.0, 0.04},
      {"peak leaves DC alone", 0x6, 0.0, boost, 0, 1.0, 1e-3},
      {"low shelf lifts DC", 0x7, 0.0, boost, 0, 2.0, 1e-3},
      {"low shelf leaves near Nyquist", 0x7, 0.0, boost, M_PI * 0.95, 1.0, 0.02},
      {"high shelf leaves DC", 0x8, 0.0, boost, 0, 1.0, 1e-3},
      {"high shelf lifts near Nyquist", 0x8, 0.0, boost, M_PI * 0.95, 2.0, 0.04},
  };
  // Every row uses cutoff input 0.6, so w_c is where the bands and peaks sit.
  for (const auto& row : rows)
    EXPECT_NEAR(steady_gain(row.word, 0.6, row.resonance, row.gain, row.w), row.expected,
                row.tolerance)
        << row.name;
}

// A peaking filter at 0 dB has equal numerator and denominator: each output
// equals its input up to rounding (and exp2(0), which is 1 - 3e-11).
TEST(Biquad, PeakAtZeroDecibelsIsTransparent) {
  // 0x206 runs the same peak as four sections, so errors would build up if it were not
  // transparent.
  for (uint16_t word : {uint16_t{0x6}, uint16_t{0x206}}) {
    NodeHarness h;
    Node* x = h.source(0.0);
    // Gain input 0.75 makes A about 1, so the numerator and denominator of the peak coefficients
    // nearly cancel.
    Node* node = h.make(op::kBiquad, {x, h.source(0.3), h.source(0.2), h.source(0.75)}, {word});
    test::Uniform u(word);
    for (int frame = 0; frame < 500; ++frame) {
      x->out = u.pair(-1, 1);
      const StereoValue y = h.step(node);
      ASSERT_NEAR(y.left(), x->out.left(), 1e-9) << "frame " << frame;
      ASSERT_NEAR(y.right(), x->out.right(), 1e-9) << "frame " << frame;
    }
  }
}

// Types without a full response stay silent, with no NaN from a zero
// denominator.
TEST(Biquad, TypesWithoutAResponseAreSilent) {
  for (uint16_t type : {3, 4, 5, 9, 12, 15}) {
    NodeHarness h;
    Node* node = h.make(op::kBiquad, {h.source(0.5), h.source(0.5), h.source(0.1), h.source(0.9)},
                        {static_cast<uint16_t>(type | 0x100)});
    for (int frame = 0; frame < 40; ++frame) {
      const StereoValue y = h.step(node);
      // Exact zeros are required, and a NaN would fail this comparison.
      ASSERT_TRUE(y.left() == 0 && y.right() == 0) << "type " << type << " frame " << frame;
    }
  }
}

TEST(CutoffMapping, Ranges) {
  Voice voice{};
  // Left frequency 0.01 and right 0.125; key-tracked rows expect twice these.
  voice.mod_frequency = StereoValue::pair(0.01, 0.125);
  const struct {
    const char* name;
    uint32_t word;
    StereoValue cutoff;
    bool in_voice;
    double left, right, tolerance;
  } rows[] = {
      {"input 1 gives the ceiling, not 1", 0x0, StereoValue::both(1.0), false, test::kCeiling,
       test::kCeiling, 0},
      {"inputs above 1 too", 0x0, StereoValue::both(3.0), false, test::kCeiling, test::kCeiling, 0},
      {"input 0 is ten octaves down", 0x0, StereoValue::both(0.0), false, 1.0 / 1024, 1.0 / 1024,
       1e-8},
      {"0.1 per octave", 0x0, StereoValue::pair(0.9, 0.8), false, 0.5, 0.25, 5e-6},
      {"no floor below input 0", 0x0, StereoValue::both(-0.1), false, 1.0 / 2048, 1.0 / 2048, 1e-8},
      {"squared: sign does not matter", 0x40, StereoValue::pair(-0.5, 0.5), false, 0.25, 0.25, 0},
      {"squared: ceiling", 0x40, StereoValue::pair(-1.0, 2.0), false, test::kCeiling,
       test::kCeiling, 0},
      {"key-tracked: twice the voice's frequency", 0x80, StereoValue::both(0.3), true, 0.02, 0.25,
       0},
      {"key-tracked wins over squared", 0xC0, StereoValue::both(0.3), true, 0.02, 0.25, 0},
      {"key-tracked outside any voice: zero", 0x80, StereoValue::both(0.3), false, 0, 0, 0},
  };
  for (const auto& row : rows) {
    NodeHarness h;  // resets the current voice to the silent one
    if (row.in_voice) set_current_voice(&voice);
    test::FpGuard mode;
    // This calls the engine's CutoffMapping directly, not the test model.
    const StereoValue m = CutoffMapping(row.cutoff, row.word);
    EXPECT_NEAR(m.left(), row.left, row.tolerance) << row.name;
    EXPECT_NEAR(m.right(), row.right, row.tolerance) << row.name;
  }
}

// The loader rejects stage counts and vowel rows the nodes cannot hold, naming
// the value.
TEST(FilterLimits, LoaderNamesTheWord) {
  const struct {
    int opcode;
    int inputs;
    uint16_t word;
    const char* error;  // empty: accepted
  } rows[] = {
      {op::kBiquad, 4, 0x600, ""},
      {op::kBiquad, 4, 0x700, "stages 7 in parameter word 0x700 is above 6"},
      {op::kBiquad, 4, 0xF08, "stages 15"},
      {op::kStateVariableFilter, 3, 0x409, ""},
      {op::kStateVariableFilter, 3, 0x501, "stages 5 in parameter word 0x501 is above 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << row.word);
    test::TestSong t;
    // Every input is the same constant node, with as many inputs as the kind takes.
    std::vector<test::Ref> inputs(row.inputs, t.constant(0.5f));
    t.master(t.node(row.opcode, inputs, {row.word}));
    // ValidateSong returns an error string, or nullopt when the song is accepted.
    const auto error = ValidateSong(t.build(64));
    // An empty expected string means the song must be accepted.
    if (*row.error == 0) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_TRUE(error.has_value());
      // Matches a substring, so a row may give only the start of the message, such as "stages 15".
      EXPECT_NE(error->find(row.error), std::string::npos) << *error;
    }
  }
}

}  // namespace
}  // namespace exm
