// The Formula node against a per-lane model of its instruction set, run over
// random programs and inputs under the render mode, plus the cases a song
// relies on and the programs the loader turns away.
#include "sources/formula.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "engine/opcode_table.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"
#include "tests/sources/source_models.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::lane;
using test::lane_bits;

constexpr uint64_t kTimeStepBits = 0x3EF7C6F8C751F176;  // 1/44100 rounded toward zero

std::vector<uint16_t> words_of(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> words;
  for (size_t k = 0; k < bytes.size(); k += 2)
    words.push_back(
        static_cast<uint16_t>(bytes[k] | (k + 1 < bytes.size() ? bytes[k + 1] << 8 : 0)));
  return words;
}

double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// One lane of the node, written from the instruction table. Arithmetic on two
// operands returns the first operand's NaN (made quiet), as the instructions
// that compute it do; otherwise the plain result.
class LaneModel {
 public:
  LaneModel(int lane, Voice& voice) : lane_(lane), voice_(voice) {
    noise_ = lane == 0 ? test::left_noise() : test::right_noise();
  }

  // One frame: runs the program on the inputs and returns the output.
  double frame(const std::vector<uint8_t>& program, double in0, double in1) {
    std::vector<double> s;
    auto pop = [&] {
      const double v = s.back();
      s.pop_back();
      return v;
    };
    for (size_t pc = 0;;) {
      const uint8_t code = program[pc];
      if (code == 128) break;
      if (code == 0) {
        const uint32_t f = program[pc] | program[pc + 1] << 8 | program[pc + 2] << 16 |
                           static_cast<uint32_t>(program[pc + 3]) << 24;
        s.push_back(static_cast<double>(std::bit_cast<float>(f)));
        pc += 4;
        continue;
      }
      ++pc;
      if (code >= 96) {
        var_[code - 96] = pop();
        continue;
      }
      if (code >= 64) {
        s.push_back(var_[code - 64]);
        continue;
      }
      if (code >= 31) {
        s.push_back(leaf(code, in0, in1));
        continue;
      }
      if (code >= 21) {
        s.push_back(unary(code, pop()));
        continue;
      }
      const double b = pop(), a = pop();
      if (code == 18 || code == 19) {
        const double c = pop();
        s.push_back(code == 18 ? add(mul(sub(a, c), b), c) : (std::signbit(c) ? a : b));
        continue;
      }
      s.push_back(binary(code, a, b));
    }
    var_[1] = add(var_[1], from_bits(kTimeStepBits));
    out_ = var_[0];
    return out_;
  }

  double var(int k) const { return var_[k]; }
  double aux() const { return aux_; }

 private:
  static double quiet(double x) { return from_bits(bits_of(x) | (uint64_t{1} << 51)); }
  template <typename Op>
  static double nan_first(double x, double y, Op op) {
    if (std::isnan(x)) return quiet(x);
    if (std::isnan(y)) return quiet(y);
    return op(x, y);
  }
  static double add(double x, double y) {
    return nan_first(x, y, [](double p, double q) { return p + q; });
  }
  static double sub(double x, double y) {
    return nan_first(x, y, [](double p, double q) { return p - q; });
  }
  static double mul(double x, double y) {
    return nan_first(x, y, [](double p, double q) { return p * q; });
  }
  static double div(double x, double y) {
    return nan_first(x, y, [](double p, double q) { return p / q; });
  }
  static double mask(bool set) { return from_bits(test::mask_bits(set)); }
  static double floor_of(double x) { return floor_pd(StereoValue::both(x)).left(); }
  static double tri(double x, double p) {
    const double q = p < x ? div(sub(1.0, x), sub(1.0, p)) : div(x, p);
    return sub(mul(2.0, q), 1.0);
  }

  double binary(uint8_t code, double a, double b) {
    switch (code) {
      case 1:
        return add(b, a);
      case 2:
        return mul(b, a);
      case 3:
        return mask(a == b);
      case 4:
        return mask(!(a == b));
      case 5:
        return mask(b < a);
      case 6:
        return mask(b <= a);
      case 7:
        return from_bits(bits_of(b) & bits_of(a));
      case 8:
        return from_bits(bits_of(b) | bits_of(a));
      case 9:
        return mask(a < b);
      case 10:
        return mask(a <= b);
      case 11:
        return sub(a, b);
      case 12:
        return div(a, b);
      case 13:
        return a < b ? a : b;
      case 14:
        return a > b ? a : b;
      case 15:
        return sub(a, mul(floor_of(div(a, b)), b));
      case 16:
        return tri(a, b);
      case 17:
        return a < b ? 1.0 : -1.0;
      case 20: {
        const bool m = var_[1] < a;
        aux_ = mask(m);
        return m ? b : 0.0;
      }
    }
    ADD_FAILURE() << "no binary code " << int{code};
    return 0;
  }

  double unary(uint8_t code, double b) {
    switch (code) {
      case 21:
        return from_bits(bits_of(b) ^ (uint64_t{1} << 63));
      case 22:
        return from_bits(bits_of(b) & ~(uint64_t{1} << 63));
      case 23:
        return sqrt_pd(StereoValue::both(b)).left();
      case 24:
        return StereoValue(_mm_ceil_pd(StereoValue::both(b))).left();
      case 25:
        return floor_of(b);
      case 26:
        return mul(b, b);
      case 27:
        return test::sin_kernel(add(b, from_bits(0x3FF921FB54440000)));
      case 28:
        return test::sin_kernel(b);
      case 29:
        return test::exp2_kernel(b);
      case 30:
        return fast_log2(StereoValue::both(b)).left();
    }
    ADD_FAILURE() << "no unary code " << int{code};
    return 0;
  }

  double leaf(uint8_t code, double in0, double in1) {
    switch (code) {
      case 31:
        return noise_.next();
      case 32:
        return from_bits(0x400921FB54440000);
      case 33:
        return from_bits(0x401921FB54440000);
      case 34:
        return mul(var_[1], from_bits(0x401921FB54440000));
      case 35:
        return in0;
      case 36:
        return in1;
      case 37:
        return mul(lane(voice_.mod_frequency, lane_), 44100.0);
      case 60:
        return out_;
      case 63:
        return aux_;
    }
    if (code >= 38 && code <= 42) return lane(voice_.slot(code - 34), lane_);
    ADD_FAILURE() << "no leaf code " << int{code};
    return 0;
  }

  int lane_;
  Voice& voice_;
  test::LaneNoise noise_;
  double var_[32] = {};
  double out_ = 0, aux_ = 0;
};

// A random valid program of about `length` instructions, every statement
// ending in a store, with at most six entries on the stack. With
// `by_time_only` its frames depend on one another through the time alone: no
// noise, no last output or aux, no store into the time, and a variable read
// only once stored.
std::vector<uint8_t> random_program(test::Uniform& u, int length, bool by_time_only = false) {
  std::vector<uint8_t> p;
  int depth = 0;
  uint32_t stored = 1u << 1;  // the variables a by_time_only program may read
  auto immediate = [&] {
    uint32_t f = 0;
    if (u.integer(0, 5) != 0) {
      f = static_cast<uint32_t>(u.integer(0, 1)) << 31 |
          static_cast<uint32_t>(u.integer(120, 130)) << 23 |
          static_cast<uint32_t>(u.integer(0, 0x7FFF)) << 8;
    }
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(f >> (8 * k)));
  };
  for (int n = 0; n < length || depth > 0; ++n) {
    const int choice = u.integer(0, 9);
    if (depth >= 1 && (choice == 0 || depth >= 6 || n >= length)) {
      // Mostly into out and the free variables, sometimes into the time.
      int v = u.integer(0, 9) == 0 ? 1 : (u.integer(0, 2) == 0 ? 0 : u.integer(2, 31));
      if (by_time_only && v == 1) v = 0;
      stored |= 1u << v;
      p.push_back(static_cast<uint8_t>(96 + v));
      --depth;
    } else if (depth >= 3 && choice == 1) {
      p.push_back(static_cast<uint8_t>(u.integer(18, 19)));
      depth -= 2;
    } else if (depth >= 2 && choice <= 4) {
      const int code = u.integer(1, 18);  // the two-operand codes 1-17 and 20
      p.push_back(static_cast<uint8_t>(code == 18 ? 20 : code));
      --depth;
    } else if (depth >= 1 && choice <= 6) {
      p.push_back(static_cast<uint8_t>(u.integer(21, 30)));
    } else {
      static constexpr uint8_t kLeaves[] = {0,  31, 32, 33, 34, 35, 35, 36, 36, 37, 38,
                                            39, 40, 41, 42, 60, 63, 64, 65, 66, 70, 95};
      static constexpr uint8_t kLeavesByTime[] = {0,  32, 33, 34, 35, 35, 36, 36,
                                                  37, 38, 39, 40, 41, 42, 65, 0};
      uint8_t code =
          by_time_only ? kLeavesByTime[u.integer(0, static_cast<int>(std::size(kLeavesByTime)) - 1)]
                       : kLeaves[u.integer(0, static_cast<int>(std::size(kLeaves)) - 1)];
      if (by_time_only && code == 0 && u.integer(0, 1) == 0) {
        // A variable stored before, if any besides the time.
        const int v = u.integer(0, 31);
        if ((stored & (1u << v)) != 0) code = static_cast<uint8_t>(64 + v);
      }
      if (code == 0) {
        immediate();
      } else {
        p.push_back(code);
      }
      ++depth;
    }
  }
  p.push_back(128);
  return p;
}

double random_input(test::Uniform& u) {
  switch (u.integer(0, 9)) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return 0.5;
    default:
      return u(-3.0, 3.0);
  }
}

TEST(FormulaTest, MatchesTheLaneModelOnRandomPrograms) {
  test::Uniform u(54);
  for (int trial = 0; trial < 300; ++trial) {
    const std::vector<uint8_t> program = random_program(u, u.integer(1, 30));
    ASSERT_EQ(CheckFormulaProgram(words_of(program)), "") << "trial " << trial;
    Voice voice{};
    voice.mod_frequency = StereoValue::pair(u(0.0, 0.05), u(0.0, 0.05));
    for (int s = 4; s <= 7; ++s) voice.slot(s) = StereoValue::pair(u(0.0, 1.0), u(0.0, 1.0));

    test::NodeHarness h;
    init_constants();
    Node* in0 = h.source(0.0);
    Node* in1 = h.source(0.0);
    Node* node = h.make(op::kFormula, {in0, in1}, words_of(program));
    set_current_voice(&voice);
    LaneModel model[2] = {{0, voice}, {1, voice}};
    for (int frame = 0; frame < 40; ++frame) {
      const double l0 = random_input(u), r0 = random_input(u);
      const double l1 = random_input(u), r1 = random_input(u);
      in0->out = StereoValue::pair(l0, r0);
      in1->out = StereoValue::pair(l1, r1);
      const StereoValue out = h.step(node);
      test::FpGuard mode;
      const double expected[2] = {model[0].frame(program, l0, l1), model[1].frame(program, r0, r1)};
      for (int l = 0; l < 2; ++l) {
        ASSERT_EQ(lane_bits(out, l), bits_of(expected[l]))
            << "trial " << trial << " frame " << frame << " lane " << l;
        ASSERT_EQ(lane_bits(node->aux, l), bits_of(model[l].aux()))
            << "trial " << trial << " frame " << frame << " lane " << l;
        for (int v = 0; v < 32; ++v)
          ASSERT_EQ(lane_bits(test::slot(node, 4 + v), l), bits_of(model[l].var(v)))
              << "trial " << trial << " frame " << frame << " variable " << v;
      }
    }
    set_current_voice(&SilentVoice);
  }
}

// A voice's Formula a control period at a time (the kind's period kernel, for
// the programs it serves) against its compute frame by frame: the same
// outputs, aux and variables, bit for bit, over three periods with inputs
// that change on every frame and the voice's trigger on the first frame.
TEST(FormulaTest, AControlPeriodAtATimeMatchesFrameByFrame) {
  test::Uniform u(61);
  int served = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const bool by_time_only = trial % 4 != 0;
    const std::vector<uint8_t> program = random_program(u, u.integer(1, 30), by_time_only);
    ASSERT_EQ(CheckFormulaProgram(words_of(program)), "") << "trial " << trial;
    Voice voice{};
    voice.mod_frequency = StereoValue::pair(u(0.0, 0.05), u(0.0, 0.05));
    for (int s = 4; s <= 8; ++s) voice.slot(s) = StereoValue::pair(u(0.0, 1.0), u(0.0, 1.0));
    const StereoValue trigger = voice.trigger;

    test::NodeHarness h;
    const KindInfo& kind = OpcodeTable[op::kFormula];
    ASSERT_NE(kind.period, nullptr);
    Node* in0 = h.source(0.0);
    Node* in1 = h.source(0.0);
    Node* by_frame = h.make(op::kFormula, {in0, in1}, words_of(program));
    Node* by_period = h.make(op::kFormula, {in0, in1}, words_of(program));
    const bool serves = kind.period_fits(by_period);
    if (by_time_only) {
      ASSERT_TRUE(serves) << "trial " << trial;
    }
    if (!serves) continue;
    ++served;
    set_current_voice(&voice);
    for (int period = 0; period < 3; ++period) {
      StereoValue in[2][kPeriodFrames], out[kPeriodFrames], aux[kPeriodFrames];
      for (auto& input : in)
        for (StereoValue& v : input) v = StereoValue::pair(random_input(u), random_input(u));
      const StereoValue first_trigger = period == 0 ? trigger : StereoValue();
      PeriodIo io{};
      io.in[0] = in[0];
      io.in[1] = in[1];
      io.out = out;
      io.aux = aux;
      io.trigger = first_trigger;
      io.voice = &voice;
      {
        test::FpGuard mode;
        kind.period(by_period, io);
      }
      for (int f = 0; f < kPeriodFrames; ++f) {
        in0->out = in[0][f];
        in1->out = in[1][f];
        voice.trigger = f == 0 ? first_trigger : StereoValue();
        const StereoValue expected = h.step(by_frame);
        for (int l = 0; l < 2; ++l) {
          ASSERT_EQ(lane_bits(out[f], l), lane_bits(expected, l))
              << "trial " << trial << " period " << period << " frame " << f;
          ASSERT_EQ(lane_bits(aux[f], l), lane_bits(by_frame->aux, l))
              << "trial " << trial << " period " << period << " frame " << f;
        }
      }
      for (int l = 0; l < 2; ++l) {
        ASSERT_EQ(lane_bits(by_period->out, l), lane_bits(by_frame->out, l)) << "trial " << trial;
        ASSERT_EQ(lane_bits(by_period->aux, l), lane_bits(by_frame->aux, l)) << "trial " << trial;
        for (int v = 0; v < 32; ++v)
          ASSERT_EQ(lane_bits(test::slot(by_period, 4 + v), l),
                    lane_bits(test::slot(by_frame, 4 + v), l))
              << "trial " << trial << " variable " << v;
      }
    }
    set_current_voice(&SilentVoice);
  }
  EXPECT_GE(served, 225);
}

// What ties a program's frames together other than the time keeps it frame
// by frame: noise, its last output or aux, a store into the time, or a
// variable read before the run stores it.
TEST(FormulaTest, ProgramsTiedAcrossFramesRunFrameByFrame) {
  struct Case {
    const char* what;
    std::vector<uint8_t> program;
    bool serves;
  };
  const std::vector<Case> cases = {
      {"out = time * in0", {65, 35, 2, 96, 128}, true},
      {"v2 = in0; out = v2 * v2", {35, 98, 66, 66, 2, 96, 128}, true},
      {"out = noise", {31, 96, 128}, false},
      {"out = last", {60, 96, 128}, false},
      {"out = aux", {63, 96, 128}, false},
      {"time = in0", {35, 97, 128}, false},
      {"out = v2; v2 = in0", {66, 96, 35, 98, 128}, false},
      {"out = out + in0", {64, 35, 1, 96, 128}, false},
  };
  test::NodeHarness h;
  for (const Case& c : cases) {
    Node* node = h.make(op::kFormula, {h.source(0.0), h.source(0.0)}, words_of(c.program));
    EXPECT_EQ(OpcodeTable[op::kFormula].period_fits(node), c.serves) << c.what;
  }
}

// Runs `program` for `frames` frames with constant inputs and returns the outputs.
struct Frames {
  std::vector<StereoValue> out, aux, time;
};
Frames run(const std::vector<uint8_t>& program, int frames, StereoValue in0 = {},
           StereoValue in1 = {}) {
  test::NodeHarness h;
  Node* node = h.make(op::kFormula, {h.source(in0), h.source(in1)}, words_of(program));
  Frames r;
  for (int f = 0; f < frames; ++f) {
    r.out.push_back(h.step(node));
    r.aux.push_back(node->aux);
    r.time.push_back(test::slot(node, 5));
  }
  return r;
}

TEST(FormulaTest, CubesInputZero) {
  test::Uniform u(3);
  for (int k = 0; k < 200; ++k) {
    const StereoValue x = StereoValue::pair(u(-2.0, 2.0), u(-2.0, 2.0));
    const Frames r = run({35, 35, 2, 35, 2, 96, 128}, 1, x);
    test::FpGuard mode;
    for (int l = 0; l < 2; ++l) {
      const volatile double v = lane(x, l);
      EXPECT_EQ(lane_bits(r.out[0], l), bits_of(v * v * v));
    }
  }
}

TEST(FormulaTest, TimeAdvancesByTheRenderModeStep) {
  // Only the end byte: silent for ever while the time runs on.
  const Frames r = run({128}, 3);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(lane_bits(r.out[f], 0) | lane_bits(r.out[f], 1), 0u);
  EXPECT_EQ(lane_bits(r.time[0], 0), kTimeStepBits);
  EXPECT_EQ(lane_bits(r.time[0], 1), kTimeStepBits);
  test::FpGuard mode;
  const volatile double step = from_bits(kTimeStepBits);
  EXPECT_EQ(lane_bits(r.time[2], 0), bits_of(step + step + step));
}

TEST(FormulaTest, StoresIntoTheTimeMoveItsBase) {
  // out = time; time = 2: the stored 2 grows by one step before the next frame.
  const Frames r = run({65, 96, 0x00, 0x00, 0x00, 0x40, 97, 128}, 3);
  test::FpGuard mode;
  const volatile double two = 2.0, step = from_bits(kTimeStepBits);
  EXPECT_EQ(lane_bits(r.out[0], 0), 0u);
  EXPECT_EQ(lane_bits(r.out[1], 0), bits_of(two + step));
  EXPECT_EQ(lane_bits(r.out[2], 1), bits_of(two + step));
  EXPECT_NE(bits_of(two + step), bits_of(2.0));
}

TEST(FormulaTest, UntilPassesItsValueForHalfASecond) {
  // out = until(0.5, in0): in0 while the time is below 0.5, then 0; aux the mask.
  const int frames = 22080;
  const Frames r =
      run({0x00, 0x00, 0x00, 0x3F, 35, 20, 96, 128}, frames, StereoValue::pair(0.75, -1.0));
  int last_pass = -1;
  for (int f = 0; f < frames; ++f) {
    const bool pass = lane(r.out[f], 0) == 0.75;
    if (pass) {
      EXPECT_EQ(last_pass, f - 1) << "frame " << f << " passes after a blocked frame";
      last_pass = f;
      EXPECT_EQ(lane(r.out[f], 1), -1.0);
    } else {
      EXPECT_EQ(lane_bits(r.out[f], 0) | lane_bits(r.out[f], 1), 0u) << "frame " << f;
    }
    EXPECT_EQ(lane_bits(r.aux[f], 0), test::mask_bits(pass)) << "frame " << f;
  }
  // The time of frame f (before its step) is f steps summed toward zero, a
  // little short of f / 44100, so the half second ends a few frames late.
  double t = 0;
  int expected_last = -1;
  {
    test::FpGuard mode;
    for (int f = 0; f < frames; ++f) {
      if (t < 0.5) expected_last = f;
      t = t + from_bits(kTimeStepBits);
    }
  }
  EXPECT_EQ(last_pass, expected_last);
  EXPECT_GE(last_pass, 22049);
  EXPECT_LT(last_pass, 22070);
}

TEST(FormulaTest, AProgramTheStackCannotServeStopsThere) {
  // The loader rejects these; a node given one anyway stays inside its stack.
  struct Case {
    const char* name;
    std::vector<uint8_t> program;
    double out;
  };
  std::vector<uint8_t> deep(2 + kFormulaStackEntries, 35);
  deep[1] = 96;  // out = in0, then pushes until the stack is full and one more
  deep.insert(deep.end(), {36, 96, 128});
  const Case kCases[] = {
      {"underflow", {35, 96, 1, 36, 96, 128}, 0.25},
      {"unknown code", {35, 96, 50, 36, 96, 128}, 0.25},
      {"overflow", deep, 0.25},
  };
  for (const Case& c : kCases) {
    const Frames r = run(c.program, 2, StereoValue::both(0.25), StereoValue::both(0.5));
    EXPECT_EQ(lane(r.out[1], 0), c.out) << c.name;
  }
}

TEST(FormulaTest, TheLoaderRejectsBadProgramsNamingWordAndByte) {
  struct Case {
    std::vector<uint8_t> program;
    const char* message;
  };
  const Case kCases[] = {
      {{35, 96, 43, 128}, "Formula: byte 2: 43 is not a formula code"},
      {{35, 1, 96, 128}, "Formula: byte 1: add needs 2 stack entries, the stack holds 1"},
      {{35, 61, 2, 96, 128}, "Formula: byte 1: 61 is not a formula code"},
  };
  for (const Case& c : kCases) {
    test::TestSong t;
    const test::Ref f = t.node(op::kFormula, {t.constant(1), t.constant(2)}, words_of(c.program));
    t.master(f);
    const Song song = t.build(64);
    const auto error = ValidateSong(song);
    ASSERT_TRUE(error.has_value()) << c.message;
    EXPECT_EQ(*error, fmt::format("word {}: {}", t.word(f), c.message));
  }
  // A valid program passes.
  test::TestSong t;
  t.master(t.node(op::kFormula, {t.constant(1), t.constant(2)}, words_of({35, 35, 2, 96, 128})));
  EXPECT_EQ(ValidateSong(t.build(64)), std::nullopt);
}

}  // namespace
}  // namespace exm
