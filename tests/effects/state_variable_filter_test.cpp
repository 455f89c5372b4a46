/*
 * Checks the state-variable filter node against SvfModel, a double-precision model of one lane,
 * and pins a few behaviours by hand. SvfModel reads the node's parameter word: the mode bits pick
 * the mix, bits 8 to 11 the stage count and bit 0x80 a scale on F. It recomputes F and q only when
 * told a sample is a ControlTick. The bit-exact test feeds one model per lane the same random
 * inputs as the node. It marks every sixteenth frame from frame 0 as a ControlTick, which matches
 * the harness's stamps 1, 17, 33 and so on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "effects/filters.h"
#include "tests/effects/filter_model.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::bits_of;
using test::NodeHarness;

// One lane of the filter, written out from its definition.
class SvfModel {
 public:
  // Each lane keeps its own integrators, so the left and right channels need separate models built
  // from the same word.
  explicit SvfModel(uint32_t word) : word_(word) {}

  // Returns one output sample and advances the integrators. Between ControlTicks it reuses the f_
  // and q_ of the last one.
  double step(bool control_tick, double x, double cutoff, double resonance, double mod_frequency) {
    if (control_tick) {
      f_ = test::cutoff_model(cutoff, word_, mod_frequency);
      // Bit 0x80 scales F by kHalfPi after the cutoff model has produced it.
      if (word_ & 0x80) f_ = f_ * test::kHalfPi;
      // Clamps q to [0, kCeiling]. With resonance 1.2, 1 - 1.2 = -0.2, so q becomes 0: no damping.
      q_ = test::max1(0, test::min1(test::kCeiling, 1 - resonance));
    }
    const uint32_t n = (word_ >> 8) & 15;
    // A zero field still runs one stage, while n gives 2n. For example, 0x109 has n = 1 and runs 2
    // stages, and 0x403 has n = 4 and runs 8.
    const int stages = n == 0 ? 1 : static_cast<int>(2 * n);
    for (int i = 0; i < stages; ++i) {
      // Each stage integrates twice per sample on the same input x. From rest with F = 0.25, q =
      // 0.5 and x = 1, the first pass gives low 0, high 1, band 0.25, and the second gives 0.0625,
      // 0.8125, 0.453125.
      for (int pass = 0; pass < 2; ++pass) {
        low_[i] = band_[i] * f_ + low_[i];
        high_[i] = (x - low_[i]) - q_ * band_[i];
        band_[i] = high_[i] * f_ + band_[i];
      }
      // Mix bits add low (1), high (2) and band (4), and bit 8 subtracts high. So 0x9 gives low -
      // high, 0xC gives band - high, and 0x0 gives 0.
      double y = 0;
      if (word_ & 1) y = y + low_[i];
      if (word_ & 2) y = y + high_[i];
      if (word_ & 4) y = y + band_[i];
      if (word_ & 8) y = y - high_[i];
      // The mixed output becomes the input of the next stage.
      x = y;
    }
    return x;
  }

 private:
  uint32_t word_;
  double f_ = 0, q_ = 0;
  double low_[8] = {}, high_[8] = {}, band_[8] = {};
};

TEST(StateVariableFilter, MatchesTheModelBitForBit) {
  const uint16_t words[] = {0x1,   0x2,   0x9,   0x41,  0x44, 0x101, 0x102, 0x109, 0x141,
                            0x142, 0x201, 0x202, 0x403, 0x81, 0xC4,  0x0,   0xF,   0x30C};
  for (uint16_t word : words) {
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
    // The generator is seeded from the word, so each word gets its own input sequence and a
    // failure reproduces.
    test::Uniform u(word + 7);
    NodeHarness h;
    Node* x = h.source(0.0);
    Node* cutoff = h.source(0.0);
    Node* resonance = h.source(0.0);
    Node* node = h.make(op::kStateVariableFilter, {x, cutoff, resonance}, {word});
    Voice voice{};
    // The node reads mod_frequency from the current voice, so the voice must be bound before the
    // first step.
    set_current_voice(&voice);
    SvfModel left(word), right(word);
    for (int frame = 0; frame < 300; ++frame) {
      x->out = u.pair(-1, 1);
      cutoff->out = (word & 0x40) ? u.pair(-0.7, 0.7) : u.pair(-0.1, 0.9);
      resonance->out = u.pair(0, 1.2);
      voice.mod_frequency = u.pair(0, 0.15);
      const StereoValue y = h.step(node);
      // The model's arithmetic runs under the render thread's floating-point mode, so rounding
      // matches and exact bit comparison is meaningful.
      test::FpGuard mode;
      const bool control = frame % 16 == 0;
      const double l = left.step(control, x->out.left(), cutoff->out.left(), resonance->out.left(),
                                 voice.mod_frequency.left());
      const double r = right.step(control, x->out.right(), cutoff->out.right(),
                                  resonance->out.right(), voice.mod_frequency.right());
      ASSERT_EQ(bits_of(y.left()), bits_of(l)) << "frame " << frame << ": " << y.left() << " " << l;
      ASSERT_EQ(bits_of(y.right()), bits_of(r)) << "frame " << frame;
    }
  }
}

// From rest with F = 0.25, q = 0.5 and a constant 1: low 0.0625, high 0.8125,
// band 0.453125 after the first sample, mixed by the mode bits.
TEST(StateVariableFilter, FirstSampleFromRest) {
  const struct {
    uint16_t word;
    double expected;
  } rows[] = {{0x41, 0.0625}, {0x42, 0.8125}, {0x44, 0.453125},
              {0x43, 0.875},  {0x49, -0.75},  {0x40, 0.0}};
  for (const auto& row : rows) {
    NodeHarness h;
    Node* node =
        h.make(op::kStateVariableFilter, {h.source(1.0), h.source(0.5), h.source(0.5)}, {row.word});
    const StereoValue y = h.step(node);
    EXPECT_EQ(y.left(), row.expected) << "word 0x" << std::hex << row.word;
    EXPECT_EQ(y.right(), row.expected) << "word 0x" << std::hex << row.word;
    // The integrators run whatever the mode bits say.
    EXPECT_EQ(node->slots[2].left(), 0.0625) << "low, word 0x" << std::hex << row.word;
  }
}

// Key tracking makes F pi times the voice's modulated frequency, read on
// ControlTicks: a pitch change reaches the filter at the next one.
TEST(StateVariableFilter, KeyTrackingFollowsTheVoiceOnControlTicks) {
  NodeHarness h;
  Voice voice{};
  voice.mod_frequency = StereoValue::both(0.01);
  set_current_voice(&voice);
  Node* node =
      h.make(op::kStateVariableFilter, {h.source(1.0), h.source(0.9), h.source(0.5)}, {0x81});
  h.step(node);
  const double first = node->slots[0].left();
  // This is the first step, a ControlTick, so F is taken from the 0.01 set before it.
  EXPECT_NEAR(first, M_PI * 0.01, 1e-12);
  voice.mod_frequency = StereoValue::both(0.02);
  // Stamps 2 to 16 are not ControlTicks, so the pitch change to 0.02 must not reach F yet.
  for (int frame = 2; frame <= 16; ++frame) {
    h.step(node);
    ASSERT_EQ(node->slots[0].left(), first) << "frame " << frame;
  }
  // The 17th step has stamp 17, the next ControlTick, where 0.02 takes effect.
  h.step(node);
  EXPECT_NEAR(node->slots[0].left(), M_PI * 0.02, 1e-12);
}

// Resonance 1 removes the damping: an impulse rings on with practically no
// decay.
TEST(StateVariableFilter, NoDampingRingsOn) {
  NodeHarness h;
  Node* x = h.source(1.0);
  // Resonance 1 makes q = 1 - 1 = 0, and word 0x44 outputs band, which then has no damping term.
  Node* node = h.make(op::kStateVariableFilter, {x, h.source(0.25), h.source(1.0)}, {0x44});
  double early = 0, late = 0;
  for (int frame = 0; frame < 20000; ++frame) {
    const double y = std::abs(h.step(node).left());
    // Input becomes zero after the first sample, so everything after it is the impulse's ringing.
    x->out = StereoValue();
    if (frame >= 100 && frame < 400) early = std::max(early, y);
    if (frame >= 19700) late = std::max(late, y);
  }
  EXPECT_GT(early, 0.1);
  // The peak near the end must stay within 1% of the early peak, about 20000 samples apart.
  EXPECT_GT(late, early * 0.99);
}

}  // namespace
}  // namespace exm
