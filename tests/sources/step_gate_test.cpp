// The StepGate against a two-lane model written from its algorithm, over random
// patterns, clocks and inputs under the render mode, and its edge cases: resets,
// the draw on every byte advance, random jumps that land on byte 0.
#include "sources/step_gate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "dsp/note_length.h"
#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"
#include "tests/sources/source_models.h"

namespace exm {
namespace {

using test::lane;
using test::lane_bits;

uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

struct Pattern {
  int bytes = 0;  // in use
  int clock = 0;  // note length index, 0: none
  uint8_t left[16] = {};
  uint8_t right[16] = {};

  std::vector<uint16_t> words() const {
    std::vector<uint16_t> w = {static_cast<uint16_t>(bytes | clock << 8)};
    for (int k = 0; k < 16; k += 2) w.push_back(static_cast<uint16_t>(left[k] | left[k + 1] << 8));
    for (int k = 0; k < 16; k += 2)
      w.push_back(static_cast<uint16_t>(right[k] | right[k + 1] << 8));
    return w;
  }
};

// Both lanes of the gate, step by step as the algorithm reads.
class GateModel {
 public:
  GateModel(const Pattern& p, double bpm) : p_(p), bpm_(bpm) {}

  // in[k][lane]: input k of this frame.
  void frame(int32_t stamp, const double (&in)[4][2]) {
    if ((stamp & 15) == 1 && bits_of(bit_[0]) == 0 && bits_of(bit_[1]) == 0)
      bit_[0] = bit_[1] = 1.0;
    bool reset[2], advance[2];
    for (int l = 0; l < 2; ++l) {
      reset[l] = 0.5 <= in[1][l];
      bool clocked = false;
      if (p_.clock != 0) {
        const volatile double n = NoteLengthTable[p_.clock];
        const volatile double sixty = 60.0, rate = 44100.0;
        const double increment = bpm_ / (n * (sixty * rate));
        phase_[l] = phase_[l] + increment;
        clocked = 1.0 <= phase_[l];
        phase_[l] = reset[l] ? 0.0 : phase_[l] - std::floor(phase_[l]);
      }
      advance[l] = 0.5 <= in[0][l] || clocked;
      if (advance[l]) bit_[l] = bit_[l] + bit_[l];
      if (reset[l]) bit_[l] = 1.0;
      wrapped_[l] = 256.0 <= bit_[l];
      if (wrapped_[l]) bit_[l] = 1.0;
    }
    if (wrapped_[0] || wrapped_[1]) {
      const double u = std::fabs(left_noise_.next());
      right_noise_.next();
      for (int l = 0; l < 2; ++l) {
        const double jump = 0.5 <= in[3][l] ? u * p_.bytes : 1.0;
        byte_[l] = byte_[l] + jump;
        if (p_.bytes <= byte_[l]) byte_[l] = 0.0;
      }
    }
    for (int l = 0; l < 2; ++l) {
      if (0.5 <= in[2][l]) byte_[l] = 0.0;
      const uint8_t* pattern = l == 0 ? p_.left : p_.right;
      const auto b = static_cast<int>(bit_[l]);
      out_[l] = (b & pattern[static_cast<int>(byte_[l])]) != 0 ? 1.0 : 0.0;
    }
  }

  double out(int l) const { return out_[l]; }
  bool wrapped(int l) const { return wrapped_[l]; }
  double bit(int l) const { return bit_[l]; }
  double byte(int l) const { return byte_[l]; }
  double phase(int l) const { return phase_[l]; }

 private:
  Pattern p_;
  double bpm_;
  double bit_[2] = {}, byte_[2] = {}, phase_[2] = {};
  double out_[2] = {};
  bool wrapped_[2] = {};
  test::LaneNoise left_noise_ = test::left_noise(), right_noise_ = test::right_noise();
};

// A gate node with four inputs the test sets frame by frame.
struct Rig {
  test::NodeHarness h;
  Node* in[4];
  Node* gate;

  explicit Rig(const Pattern& p, double bpm = 138.0) {
    init_constants();
    engine().SongBpm = StereoValue::both(bpm);
    for (Node*& n : in) n = h.source(0.0);
    gate = h.make(op::kStepGate, {in[0], in[1], in[2], in[3]}, p.words());
  }
  StereoValue step(const double (&v)[4][2]) {
    for (int k = 0; k < 4; ++k) in[k]->out = StereoValue::pair(v[k][0], v[k][1]);
    return h.step(gate);
  }
  StepGateFields& fields() { return gate->fields<StepGateFields>(); }
};

TEST(StepGateTest, MatchesTheModelOnRandomPatternsAndInputs) {
  test::Uniform u(40);
  for (int trial = 0; trial < 120; ++trial) {
    Pattern p;
    p.bytes = u.integer(0, 16);
    p.clock = u.integer(0, 3) == 0 ? 0 : u.integer(1, 32);
    for (int k = 0; k < 16; ++k) {
      p.left[k] = static_cast<uint8_t>(u.integer(0, 255));
      p.right[k] = static_cast<uint8_t>(u.integer(0, 255));
    }
    const double bpm = u(60.0, 200.0);
    // How often each input is high in this trial; 0.5 itself counts as high.
    const double odds[4] = {u(0.0, 0.6), u(0.0, 0.05), u(0.0, 0.05), u(0.0, 1.0)};
    Rig rig(p, bpm);
    GateModel model(p, bpm);
    for (int frame = 0; frame < 3000; ++frame) {
      double v[4][2];
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 2; ++l)
          v[k][l] = u(0.0, 1.0) < odds[k] ? (u.integer(0, 3) == 0 ? 0.5 : 1.0) : u(-0.5, 0.4999);
      const StereoValue out = rig.step(v);
      test::FpGuard mode;
      model.frame(sample_stamp(), v);
      const StepGateFields& f = rig.fields();
      for (int l = 0; l < 2; ++l) {
        const std::string where = fmt::format("trial {} frame {} lane {}", trial, frame, l);
        ASSERT_EQ(lane_bits(out, l), bits_of(model.out(l))) << where;
        ASSERT_EQ(lane_bits(rig.gate->aux, l), test::mask_bits(model.wrapped(l))) << where;
        ASSERT_EQ(lane_bits(f.step_bit, l), bits_of(model.bit(l))) << where;
        ASSERT_EQ(lane_bits(f.step_byte, l), bits_of(model.byte(l))) << where;
        ASSERT_EQ(lane_bits(f.clock_phase, l), bits_of(model.phase(l))) << where;
      }
    }
  }
}

// Inputs of one frame, the same in both lanes.
struct Frame {
  double trigger = 0, step_reset = 0, byte_reset = 0, random = 0;
  void into(double (&v)[4][2]) const {
    const double all[4] = {trigger, step_reset, byte_reset, random};
    for (int k = 0; k < 4; ++k) v[k][0] = v[k][1] = all[k];
  }
};

TEST(StepGateTest, TriggersAndResets) {
  // Byte 0 has step 3 set, byte 1 step 0; two bytes in use, no clock.
  Pattern p;
  p.bytes = 2;
  p.left[0] = p.right[0] = 0x08;
  p.left[1] = p.right[1] = 0x01;
  const Frame high{1.0}, idle{}, reset_with_trigger{1.0, 1.0}, byte_reset{0.0, 0.0, 1.0};
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    double last_bit, last_byte, last_out;
  } const kCases[] = {
      {"three triggers reach step 3", {high, high, high}, 8, 0, 1},
      {"a trigger held for eight frames moves to the next byte", std::vector<Frame>(8, high), 1, 1,
       1},
      {"the first frame's trigger counts", {high}, 2, 0, 0},
      {"a step reset overrides the trigger of its frame",
       {high, high, reset_with_trigger},
       1,
       0,
       0},
      {"the step reset keeps the byte",
       {high, high, high, high, high, high, high, high, high, reset_with_trigger},
       1,
       1,
       1},
      {"a byte reset returns to byte 0, keeping the step",
       {high, high, high, high, high, high, high, high, high, byte_reset},
       2,
       0,
       0},
      {"idle frames hold the step", {high, high, high, idle, idle}, 8, 0, 1},
  };
  for (const Case& c : kCases) {
    Rig rig(p);
    StereoValue out;
    for (const Frame& f : c.frames) {
      double v[4][2];
      f.into(v);
      out = rig.step(v);
    }
    EXPECT_EQ(rig.fields().step_bit.left(), c.last_bit) << c.name;
    EXPECT_EQ(rig.fields().step_byte.right(), c.last_byte) << c.name;
    EXPECT_EQ(out.left(), c.last_out) << c.name;
    EXPECT_EQ(out.right(), c.last_out) << c.name;
  }
}

TEST(StepGateTest, EveryByteAdvanceDrawsOneNoiseValue) {
  // Sequential mode, one byte in use: the index returns to 0 each time, and
  // each advance past step 7 takes one value of the shared noise sequence.
  Pattern p;
  p.bytes = 1;
  p.left[0] = 0x01;
  Rig rig(p);
  const Frame high{1.0};
  for (int advances = 1; advances <= 3; ++advances) {
    for (int s = 0; s < 8; ++s) {
      double v[4][2];
      high.into(v);
      const StereoValue out = rig.step(v);
      EXPECT_EQ(lane_bits(rig.gate->aux, 0), test::mask_bits(s == 7));
      EXPECT_EQ(out.left(), s == 7 ? 1.0 : 0.0);  // back on step 0 of byte 0
    }
    EXPECT_EQ(rig.fields().step_byte.left(), 0.0);
  }
  // The next value of the sequence is the fourth.
  test::LaneNoise left = test::left_noise();
  for (int k = 0; k < 3; ++k) left.next();
  EXPECT_EQ(random_pair().left(), left.next());
}

TEST(StepGateTest, RandomJumpsPastTheEndLandOnByteZero) {
  // Four bytes in random mode. The first two noise values are 501611359 and
  // 1999147289 times 2^-31: the first jump is 0.934 bytes (still byte 0), the
  // second 3.72 more, past the end: back to byte 0, not wrapped to byte 0.66.
  Pattern p;
  p.bytes = 4;
  Rig rig(p);
  const Frame random_step{1.0, 0.0, 0.0, 1.0};
  double after[2] = {};
  for (int advance = 0; advance < 2; ++advance) {
    for (int s = 0; s < 8; ++s) {
      double v[4][2];
      random_step.into(v);
      rig.step(v);
    }
    after[advance] = rig.fields().step_byte.left();
  }
  test::FpGuard mode;
  const volatile double u1 = 501611359 * 0x1p-31;
  EXPECT_EQ(bits_of(after[0]), bits_of(u1 * 4.0));
  EXPECT_EQ(bits_of(after[1]), 0u);
}

TEST(StepGateTest, AByteAdvanceInOneLaneMovesBoth) {
  Pattern p;
  p.bytes = 3;
  p.right[1] = 0x02;  // right lane: step 1 of byte 1
  Rig rig(p);
  double v[4][2] = {};
  v[0][0] = 1.0;  // only the left lane is triggered
  for (int s = 0; s < 8; ++s) rig.step(v);
  v[0][0] = 0.0;
  v[0][1] = 1.0;
  const StereoValue out = rig.step(v);  // right lane: step 1
  EXPECT_EQ(rig.fields().step_byte.right(), 1.0);
  EXPECT_EQ(rig.fields().step_bit.left(), 1.0);
  EXPECT_EQ(rig.fields().step_bit.right(), 2.0);
  EXPECT_EQ(out.right(), 1.0);
  EXPECT_EQ(out.left(), 0.0);
}

TEST(StepGateTest, ClockStepsOncePerNoteLength) {
  // Index 6, an eighth of a beat at 120 bpm: 2756.25 frames per step.
  Pattern p;
  p.bytes = 16;
  p.clock = 6;
  Rig rig(p, 120.0);
  double v[4][2] = {};
  std::vector<int> steps;
  double last_bit = 1.0;
  for (int frame = 0; frame < 30000; ++frame) {
    rig.step(v);
    const double bit = rig.fields().step_bit.left();
    if (bit != last_bit) steps.push_back(frame);
    last_bit = bit;
  }
  ASSERT_EQ(steps.size(), 10u);
  for (size_t k = 1; k < steps.size(); ++k) {
    EXPECT_GE(steps[k] - steps[k - 1], 2756);
    EXPECT_LE(steps[k] - steps[k - 1], 2757);
  }
}

TEST(StepGateTest, AFirstFrameBetweenControlTicksWaitsForTheNext) {
  // Fields still zero: no step, no pattern, silent output until the ControlTick.
  Pattern p;
  p.bytes = 1;
  p.left[0] = p.right[0] = 0xFF;
  Rig rig(p);
  set_sample_stamp(5);
  double v[4][2] = {};
  for (int stamp = 6; stamp <= 17; ++stamp) {
    const StereoValue out = rig.step(v);
    EXPECT_EQ(out.left(), stamp == 17 ? 1.0 : 0.0) << "stamp " << stamp;
    EXPECT_EQ(rig.fields().pattern_left != nullptr, stamp == 17) << "stamp " << stamp;
  }
}

TEST(StepGateTest, TheLoaderRejectsPatternsAndClocksOutOfRange) {
  struct Case {
    uint16_t word0;
    const char* message;  // empty: accepted
  } const kCases[] = {
      {0x2010, ""},
      {0x0011,
       "StepGate: 17 pattern bytes in use, more than the 16 of a pattern (parameter word 0x0011)"},
      {0x2101,
       "StepGate: clock length 33 lies beyond the note lengths 1 to 32 (parameter word 0x2101)"},
  };
  for (const Case& c : kCases) {
    test::TestSong t;
    std::vector<uint16_t> words(17, 0);
    words[0] = c.word0;
    const test::Ref x = t.constant(0);
    const test::Ref g = t.node(op::kStepGate, {x, x, x, x}, words);
    t.master(g);
    const auto error = ValidateSong(t.build(64));
    if (*c.message == 0) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error.value_or(""), fmt::format("word {}: {}", t.word(g), c.message));
    }
  }
}

}  // namespace
}  // namespace exm
