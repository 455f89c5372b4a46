/*
 * Checks the engine's Lfo and UnisonOscillator nodes against scalar models kept in this file.
 * WaveModel holds one lane's per-copy phase and last position and produces every waveform.
 * LfoModel and UnisonModel set its increment only on ControlTicks, which are every 16th frame in
 * these tests, and then scale its output. The random-input tests compare the node's output and its
 * aux wrap mask with one model per lane, bit for bit. Targeted tests then pin single behaviours,
 * and the last two go through song validation and the compiler's NaN warning.
 */
#include "sources/oscillators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/song_file.h"
#include "song_format/compiler.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"
#include "tests/sources/source_models.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;
using test::lane;
using test::lane_bits;
using test::mask_bits;
using test::max_of;
using test::min_of;
using test::NodeHarness;
using test::slot;
using test::Uniform;

constexpr double kTwoPi = 6.283185307169333;                  // 0x401921FB54440000
constexpr uint64_t kCopyDetuneBits = 0x3FEFDE453C688BC8;      // 2^(-1/168)
constexpr uint64_t kFreeRateBits = 0x3F50624E00000000;        // 0.0010000001639127731
constexpr uint64_t kFineDetuneBits = 0x3F847AE100000000;      // 0.009999997913837433
constexpr uint64_t kSemitoneFactorBits = 0x3FB5555500000000;  // ~1/12
const double kCopyDetune = std::bit_cast<double>(kCopyDetuneBits);
const double kSemitoneFactor = std::bit_cast<double>(kSemitoneFactorBits);

// The waveform type sits in the low byte and the flags in the high byte. Lfo and UnisonOscillator
// read the high byte differently, so kNegative and kBipolar share bits with copies(), and
// kTempoSync shares its bit with kFollowPitch.
constexpr uint16_t kSine = 0, kSaw = 1, kTriangle = 3, kPulse = 4;
constexpr uint16_t kNegative = 0x100, kBipolar = 0x200, kTempoSync = 0x800;
constexpr uint16_t kFollowPitch = 0x800, kRandomPhase = 0x1000;
// Puts the copy count minus one in bits 8 to 10: copies(7) = 6 << 8 = 0x600, and the model's loop
// over i = 0..6 then runs seven copies.
constexpr uint16_t copies(int n) { return static_cast<uint16_t>((n - 1) << 8); }

// One lane of an oscillator's phase state and its waveforms.
struct WaveModel {
  // increment is the base advance in cycles per sample and is set only on ControlTicks;
  // fm_increment is added to it on every sample; phase accumulates without bound for each of up to
  // seven copies.
  double increment = 0, fm_increment = 0;
  double phase[7] = {}, last_position[7] = {};
  bool wrapped = false;

  // Rises from -1 at x = 0 to +1 at x = pw, then falls back to -1 at x = 1. For example, pw 0.5
  // and x 0.375 give q 0.75, so the output is 0.5.
  double tri(double x, double pw) const {
    const double q = pw < x ? (1.0 - x) / (1.0 - pw) : x / pw;
    return 2.0 * q - 1.0;
  }

  // For i > 0 this multiplies the stored increment by kCopyDetune, so copy i runs at increment ×
  // D^i and the caller must restore increment after its copy loop. wrapped is overwritten on every
  // call, so after a unison frame it holds the last copy's result.
  double generate(int type, int i, double offset, double colour) {
    if (i > 0) increment = increment * kCopyDetune;
    const double s = offset + phase[i];
    const double t = s - std::floor(s);
    // A wrap is a position lower than the one before it, so a jump back in the offset also counts.
    // On the first sample last_position is 0 and no position can be below it.
    wrapped = t < last_position[i];
    last_position[i] = t;
    const double inc = fm_increment + increment;
    // The phase advances only after the position is taken, so the first sample reads the position
    // set by the offset alone.
    phase[i] = phase[i] + inc;
    // min runs before max, so when inc is above 0.5 then 1 - inc < inc and pw = inc whatever the
    // colour. For example, inc 0.75 gives min(0.25, colour) ≤ 0.25, and max then gives 0.75.
    const double pw = max_of(inc, min_of(1.0 - inc, colour));
    switch (type) {
      case 0: {
        // Squeezes one whole sine cycle into positions below w, where w is the colour clamped to
        // [inc, 1], and outputs 0 beyond it.
        const double w = max_of(inc, min_of(1.0, colour));
        return t < w ? test::sin_kernel((t / w) * kTwoPi) : 0.0;
      }
      case 1: {
        const double v = (t + t) - 1.0;
        // A ramp from -1 to 1 whose direction flips when pw drops below 0.5. At t 0.25, v is -0.5,
        // and a colour of 0.4999 turns it into +0.5.
        return 0.5 <= pw ? v : -v;
      }
      case 3:
        return tri(t, pw);
      case 4: {
        // The edges are ramps of slope 2/inc clipped to ±1, rising from t = 0 and falling after
        // pw. Adding 1 - 2·pw then shifts the output by the pulse's duty.
        const double g = 1.0 / inc;
        const double y =
            pw < t ? max_of(((pw - t) * 2.0) * g + 1.0, -1.0) : min_of((t * 2.0) * g - 1.0, 1.0);
        return y + (1.0 - pw * 2.0);
      }
      case 5: {
        // u is the position without the offset, so this sums a triangle at the bare phase and one
        // at the offset phase, which ranges over [-2, 2].
        const double u = (t - offset) - std::floor(t - offset);
        return tri(u, pw) + tri(t, pw);
      }
      default:
        // Undefined types output 0, but the phase and wrap state above have already advanced.
        return 0.0;
    }
  }
};

struct LfoModel {
  WaveModel wave;
  // The inputs are in[0] rate, in[1] phase offset, in[2] colour and in[3] amount. The rate is read
  // only on ControlTicks, while the other three are read on every sample.
  double step(uint16_t flags, double bpm, const double in[4], bool control_tick) {
    if (control_tick) {
      if (flags & kTempoSync) {
        // With tempo sync the rate is read as a pitch: (in0 - 0.5) × 128 semitones, so 0.5 gives a
        // factor near 1. increment = e·bpm/(60·44100) is then about one cycle per beat, for
        // example 138/2646000 ≈ 5.2e-5 per sample.
        const double e = test::exp2_kernel(((in[0] - 0.5) * 128.0) * kSemitoneFactor);
        wave.increment = (e * bpm) / (60.0 * 44100.0);
      } else {
        const double m = max_of(in[0], 0.0);
        // A free rate is clamped at 0 and raised to the fifth power, so a rate of 1 gives exactly
        // the stored scale and 0 or less stands the phase still.
        wave.increment = ((((m * m) * m) * m) * m) * std::bit_cast<double>(kFreeRateBits);
      }
    }
    const double v = wave.generate(flags & 0xFF, 0, in[1], in[2]);
    // Bipolar keeps [-1, 1]; negative maps it onto [-1, 0]; the default maps it onto [0, 1]. The
    // result is then scaled by the amount.
    const double mapped = (flags & kBipolar)    ? v
                          : (flags & kNegative) ? (v + -1.0) * 0.5
                                                : (v + 1.0) * 0.5;
    return in[3] * mapped;
  }
};

struct UnisonModel {
  WaveModel wave;
  bool initialised = false;
  // The inputs are in[0] direct frequency, in[1] offset, in[2] colour, in[3] transpose, in[4] fine
  // detune and in[5] amount. Only the increment waits for a ControlTick.
  double step(uint16_t flags, double voice_frequency, const double in[6], bool control_tick,
              test::LaneNoise& noise) {
    // Set on every sample: an input of 1.5 gives 0.75 cycles per sample, whether or not the pitch
    // is followed.
    wave.fm_increment = in[0] * 0.5;
    if (control_tick) {
      if (flags & kFollowPitch) {
        const double x =
            ((in[4] * std::bit_cast<double>(kFineDetuneBits) + in[3]) * 128.0) * kSemitoneFactor;
        wave.increment = voice_frequency * test::exp2_kernel(x);
      } else {
        wave.increment = 0.0;
      }
      // Runs on the first ControlTick whether or not the flag is set. Later ticks therefore never
      // draw, and the draw fills all seven phases whatever the copy count.
      if (!initialised) {
        initialised = true;
        if (flags & kRandomPhase)
          for (double& p : wave.phase) p = std::fabs(noise.next());
      }
    }
    const double increment = wave.increment;
    double out = 0.0;
    for (int i = 0; i <= ((flags >> 8) & 7); ++i)
      out = out + wave.generate(flags & 0xFF, i, in[1], in[2]);
    wave.increment = increment;
    return in[5] * out;
  }
};

// Random inputs per frame, different in each lane.
struct InputRange {
  // Bounds handed to Uniform for one input.
  double lo, hi;
};

TEST(Lfo, MatchesAModelOverRandomInputs) {
  struct Row {
    const char* name;
    uint16_t flags;
    InputRange rate;
  };
  const Row rows[] = {
      {"unipolar sine", kSine, {0.05, 1.1}},
      {"bipolar sine, tempo-synced", kSine | kBipolar | kTempoSync, {0.0, 1.0}},
      {"negative saw", kSaw | kNegative, {0.05, 1.1}},
      {"unipolar triangle", kTriangle, {0.05, 1.1}},
      {"bipolar pulse", kPulse | kBipolar, {0.05, 1.1}},
      {"double triangle, tempo-synced", 5 | kTempoSync, {0.0, 1.0}},
      {"undefined type 2", 2 | kBipolar, {0.05, 1.1}},
      {"undefined type 255, negative", 255 | kNegative, {0.05, 1.1}},
  };
  // Entry 0 is never used, because input 0 takes the row's rate range. Colours reach slightly
  // outside [0, 1] so that the clamps in generate are exercised.
  const InputRange ranges[4] = {{}, {-3.0, 3.0}, {-0.1, 1.1}, {-1.0, 1.0}};
  Uniform random(6);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    engine().SongBpm = StereoValue::both(138.0);
    std::vector<Node*> inputs;
    for (int k = 0; k < 4; ++k) inputs.push_back(h.source(0.0));
    Node* lfo = h.make(op::kLfo, inputs, {row.flags});
    // One model per lane, because the two lanes get independent random inputs.
    LfoModel model[2];
    FpGuard guard;
    for (int frame = 0; frame < 3000; ++frame) {
      double in[2][4];
      for (int k = 0; k < 4; ++k) {
        const InputRange r = k == 0 ? row.rate : ranges[k];
        in[0][k] = random(r.lo, r.hi);
        in[1][k] = random(r.lo, r.hi);
        inputs[k]->out = StereoValue::pair(in[0][k], in[1][k]);
      }
      const StereoValue out = h.step(lfo);
      for (int l = 0; l < 2; ++l) {
        // Frame 0 is a ControlTick, so the model has an increment before its first sample.
        const double expected = model[l].step(row.flags, 138.0, in[l], frame % 16 == 0);
        // Compares bit patterns, so a signed zero or a differing NaN fails the test as well.
        ASSERT_EQ(lane_bits(out, l), bits(expected)) << "frame " << frame << " lane " << l;
        // aux carries a per-lane mask of the wrap flag.
        ASSERT_EQ(lane_bits(lfo->aux, l), mask_bits(model[l].wave.wrapped))
            << "frame " << frame << " lane " << l;
      }
    }
  }
}

TEST(UnisonOscillator, MatchesAModelOverRandomInputs) {
  struct Row {
    const char* name;
    uint16_t flags;
  };
  const Row rows[] = {
      {"one triangle following the pitch", kTriangle | kFollowPitch},
      {"two sines", kSine | copies(2)},
      {"seven pulses, random phases, following", kPulse | copies(7) | kFollowPitch | kRandomPhase},
      {"one sine from input 0 only", kSine},
      {"six double triangles, random phases", 5 | copies(6) | kFollowPitch | kRandomPhase},
      {"seven saws following", kSaw | copies(7) | kFollowPitch},
      {"four of undefined type 2", 2 | copies(4) | kFollowPitch},
      {"three of type 200, random phases", 200 | copies(3) | kRandomPhase},
  };
  // Direct frequency up to 0.8 cycles per sample: pulses with pw = inc too.
  const InputRange ranges[6] = {{0.0, 1.6},  {-2.0, 2.0}, {-0.1, 1.1},
                                {-0.3, 0.3}, {-1.0, 1.0}, {-1.0, 1.0}};
  Uniform random(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    init_constants();
    Voice voice;
    // The node reads the current voice's mod_frequency for pitch following, and only on
    // ControlTicks.
    set_current_voice(&voice);
    std::vector<Node*> inputs;
    for (int k = 0; k < 6; ++k) inputs.push_back(h.source(0.0));
    Node* osc = h.make(op::kUnisonOscillator, inputs, {row.flags});
    UnisonModel model[2];
    // Separate left and right noise streams reproduce the node's random draws, one stream per
    // lane.
    test::LaneNoise noise[2] = {test::left_noise(), test::right_noise()};
    FpGuard guard;
    for (int frame = 0; frame < 2000; ++frame) {
      double in[2][6], frequency[2];
      for (int k = 0; k < 6; ++k) {
        in[0][k] = random(ranges[k].lo, ranges[k].hi);
        in[1][k] = random(ranges[k].lo, ranges[k].hi);
        inputs[k]->out = StereoValue::pair(in[0][k], in[1][k]);
      }
      // The voice's pitch moves every frame (a glide); only ControlTicks read it.
      for (double& f : frequency) f = 440.0 * std::exp2((random(24, 108) - 69) / 12) / 44100.0;
      voice.mod_frequency = StereoValue::pair(frequency[0], frequency[1]);
      const StereoValue out = h.step(osc);
      for (int l = 0; l < 2; ++l) {
        const double expected =
            model[l].step(row.flags, frequency[l], in[l], frame % 16 == 0, noise[l]);
        ASSERT_EQ(lane_bits(out, l), bits(expected)) << "frame " << frame << " lane " << l;
        ASSERT_EQ(lane_bits(osc->aux, l), mask_bits(model[l].wave.wrapped))
            << "frame " << frame << " lane " << l;
      }
    }
    // The node draws exactly what the model drew: the next values agree.
    const StereoValue next = random_pair();
    // Drawing once more after the run must give each stream's next value, which shows that the
    // node drew exactly as many values as the model.
    EXPECT_EQ(next.left(), noise[0].next());
    EXPECT_EQ(next.right(), noise[1].next());
  }
}

// A free rate input of 1 is exactly the stored scale; 0 or less holds the
// oscillator still at the waveform value of its phase offset.
TEST(Lfo, RateInput) {
  struct Row {
    double rate;
    uint64_t increment_bits;
  };
  // A rate of 1 gives 1^5 × scale, which is exactly the scale. Rates of 0 and -0.5 clamp to 0, an
  // increment whose bits are zero.
  const Row rows[] = {{1.0, kFreeRateBits}, {0.0, 0}, {-0.5, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    NodeHarness h;
    // Bipolar triangle with its peak at 0.5: offset 0.375 reads 0.5.
    Node* lfo = h.make(op::kLfo, {h.source(row.rate), h.source(0.375), h.source(0.5), h.source(1)},
                       {kTriangle | kBipolar});
    for (int frame = 0; frame < 40; ++frame) {
      const StereoValue out = h.step(lfo);
      // slot 4 holds the increment, and it is checked on every frame, not only on ticks.
      EXPECT_EQ(bits(slot(lfo, 4).left()), row.increment_bits);
      if (row.increment_bits == 0) {
        EXPECT_EQ(out.left(), 0.5) << "frame " << frame;
      } else if (frame > 0) {
        EXPECT_NE(out.left(), 0.5) << "frame " << frame << ": the phase moves";
      }
    }
  }
}

// Colour 0.25: one sine cycle in the first quarter, then the mapped zero,
// which is half the amount (negative range: minus half).
TEST(Lfo, UnipolarSineHoldsHalfTheAmountInItsSilentPart) {
  for (uint16_t flags : {kSine, static_cast<uint16_t>(kSine | kNegative)}) {
    SCOPED_TRACE(flags);
    // An amount of 0.8 times the mapped zero gives (0 + 1) × 0.5 × 0.8 = 0.4, or (0 - 1) × 0.5 ×
    // 0.8 = -0.4 in the negative range.
    const double rest = flags & kNegative ? -0.4 : 0.4;
    NodeHarness h;
    // A rate of 1 gives the stored scale, about 0.001, so the 1000 frames cover about one cycle.
    Node* lfo =
        h.make(op::kLfo, {h.source(1.0), h.source(0.0), h.source(0.25), h.source(0.8)}, {flags});
    int silent = 0;
    double lowest = 1, highest = -1;
    for (int frame = 0; frame < 1000; ++frame) {
      const double out = h.step(lfo).left();
      // slot 7 holds copy 0's position t, the value the waveform was computed from.
      const double t = slot(lfo, 7).left();
      if (t >= 0.25) {
        ++silent;
        EXPECT_EQ(out, rest) << "frame " << frame;
      } else {
        lowest = std::min(lowest, out);
        highest = std::max(highest, out);
      }
    }
    // About three quarters of the roughly 1000-sample cycle lies past position 0.25.
    EXPECT_NEAR(silent, 750, 1);
    // The squeezed cycle swings over the whole range.
    EXPECT_NEAR(highest - lowest, 0.8, 2e-3);
  }
}

// Position 0.25 of a bipolar saw: -0.5 rising, +0.5 falling.
TEST(Lfo, SawDirectionFollowsTheColour) {
  struct Row {
    double colour, out;
  };
  // At rate 0 the position stays at 0.25 and pw equals the colour. Colours 0.5, 1.0 and 0.75 keep
  // -0.5, while 0.4999 and 0.0 flip it to +0.5.
  const Row rows[] = {{0.5, -0.5}, {0.4999, 0.5}, {1.0, -0.5}, {0.0, 0.5}, {0.75, -0.5}};
  for (const Row& row : rows) {
    NodeHarness h;
    Node* lfo = h.make(op::kLfo, {h.source(0.0), h.source(0.25), h.source(row.colour), h.source(1)},
                       {kSaw | kBipolar});
    EXPECT_EQ(h.step(lfo).left(), row.out) << "colour " << row.colour;
  }
}

// Without pitch following, input 0 alone sets the increment: above 0.5 cycles
// per sample the pulse width is the increment whatever the colour.
TEST(UnisonOscillator, PulseWidthIsTheIncrementAboveHalf) {
  struct Row {
    double direct;  // twice the increment
    bool colour_matters;
  };
  // Direct values of 1.5 and 1.02 give increments of 0.75 and 0.51, so pw = inc for both colours.
  // A direct value of 0.8 gives 0.4, so pw becomes 0.4 or 0.6 depending on the colour.
  const Row rows[] = {{1.5, false}, {1.02, false}, {0.8, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.direct);
    std::vector<double> outputs[2];
    const double colours[2] = {0.1, 0.9};
    for (int c = 0; c < 2; ++c) {
      NodeHarness h;
      Node* osc = h.make(op::kUnisonOscillator,
                         {h.source(row.direct), h.source(0.0), h.source(colours[c]), h.source(0),
                          h.source(0), h.source(1)},
                         {kPulse});
      for (int frame = 0; frame < 64; ++frame) outputs[c].push_back(h.step(osc).left());
    }
    // Compares the whole 64-frame sequences from the two colours.
    EXPECT_EQ(outputs[0] != outputs[1], row.colour_matters);
  }
}

TEST(UnisonOscillator, AuxMarksTheSamplesWhereThePositionWraps) {
  // Input 0 = 0.5: a quarter cycle per sample, wrapping on every fourth sample
  // after the first; an offset of 0.9 does not make the first sample a wrap.
  for (double offset : {0.0, 0.9}) {
    NodeHarness h;
    Node* osc = h.make(
        op::kUnisonOscillator,
        {h.source(0.5), h.source(offset), h.source(0.5), h.source(0), h.source(0), h.source(1)},
        {kSine});
    for (int frame = 0; frame < 24; ++frame) {
      h.step(osc);
      // With offset 0 the positions are 0, 0.25, 0.5, 0.75, 0, so wraps fall on frames 4, 8 and so
      // on. With offset 0.9 the positions are 0.9, 0.15, and so on, so wraps fall on frames 1, 5
      // and so on.
      const bool expected = offset == 0.0 ? frame > 0 && frame % 4 == 0 : frame % 4 == 1;
      EXPECT_EQ(lane_bits(osc->aux, 0), mask_bits(expected))
          << "offset " << offset << " frame " << frame;
    }
  }
  // A still Lfo wraps only where its phase offset jumps back.
  NodeHarness h;
  Node* offset = h.source(0.6);
  Node* lfo = h.make(op::kLfo, {h.source(0.0), offset, h.source(0.5), h.source(1)}, {kSine});
  // The positions are the fractional parts 0.6, 0.7, 0.3, 0.3, 0.95, 0.05, 0.05. A wrap appears
  // wherever one falls below its predecessor.
  const double offsets[] = {0.6, 0.7, 0.3, 0.3, 0.95, 1.05, 1.05};
  const bool wraps[] = {false, false, true, false, false, true, false};
  for (int frame = 0; frame < 7; ++frame) {
    offset->out = StereoValue::both(offsets[frame]);
    h.step(lfo);
    // Both lanes get the same offset, so the right lane alone is checked.
    EXPECT_EQ(lane_bits(lfo->aux, 1), mask_bits(wraps[frame])) << "frame " << frame;
  }
}

// Random phases: seven draws at the first ControlTick whatever the copy count,
// none later, none without the flag.
TEST(UnisonOscillator, RandomPhasesDrawSevenValuesOnce) {
  struct Row {
    uint16_t flags;
    int draws;
  };
  const Row rows[] = {{kSine | kRandomPhase, 7},
                      {kSaw | copies(3) | kRandomPhase, 7},
                      {kPulse | copies(7) | kRandomPhase | kFollowPitch, 7},
                      {kSine | copies(7), 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    NodeHarness h;
    init_constants();
    // Input 0 at 0 and no voice pitch: the copies stand at their start phases.
    Node* osc =
        h.make(op::kUnisonOscillator,
               {h.source(0), h.source(0), h.source(0.5), h.source(0), h.source(0), h.source(1)},
               {row.flags});
    // The first step is the first ControlTick, where any draw happens.
    const StereoValue first = h.step(osc);
    test::LaneNoise noise[2] = {test::left_noise(), test::right_noise()};
    // slot 6 + 4k holds copy k's phase. All seven are checked even when fewer copies run, because
    // the draw fills all seven.
    for (int k = 0; k < 7; ++k)
      for (int l = 0; l < 2; ++l) {
        const double expected = row.draws ? std::fabs(noise[l].next()) : 0.0;
        EXPECT_EQ(lane(slot(osc, 6 + 4 * k), l), expected) << "copy " << k << " lane " << l;
      }
    // Nothing moves after the first frame, so the output repeats bit for bit and proves that no
    // later ControlTick redraws.
    for (int frame = 1; frame < 40; ++frame)
      EXPECT_EQ(bits(h.step(osc).left()), bits(first.left())) << "frame " << frame;
    FpGuard guard;
    const StereoValue next = random_pair();
    // Matching the streams' next values shows that the node drew exactly row.draws values per
    // lane.
    EXPECT_EQ(next.left(), noise[0].next()) << "the node drew " << row.draws;
    EXPECT_EQ(next.right(), noise[1].next());
  }
}

// Following the pitch with transpose, detune and input 0 at 0: the voice's
// frequency times fast_exp2(0); the copies' detuning never sticks to `increment`.
TEST(UnisonOscillator, FollowsTheVoiceAndRestoresItsIncrement) {
  struct Row {
    uint16_t flags;
    double transpose, ratio, tolerance;
  };
  // 0.9999999999708962 is the ratio the sample player test expects from fast_exp2 of 0. A
  // transpose of 12/128 is 12 semitones, which is close to 2. Without following, the increment is
  // 0.
  const Row rows[] = {
      {kSaw | kFollowPitch, 0.0, 0.9999999999708962, 0.0},
      {kSaw | copies(7) | kFollowPitch, 0.0, 0.9999999999708962, 0.0},
      {kSaw | copies(7) | kFollowPitch, 12 / 128.0, 2.0, 2e-5},
      {kSaw | copies(3), 0.0, 0.0, 0.0},
  };
  const double frequency = 440.0 / 44100.0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.flags << " transpose " << row.transpose);
    NodeHarness h;
    Voice voice;
    voice.mod_frequency = StereoValue::both(frequency);
    set_current_voice(&voice);
    Node* osc = h.make(op::kUnisonOscillator,
                       {h.source(0), h.source(0), h.source(0.5), h.source(row.transpose),
                        h.source(0), h.source(1)},
                       {row.flags});
    double expected;
    {
      FpGuard guard;
      expected = frequency * row.ratio;
    }
    for (int frame = 0; frame < 20; ++frame) {
      h.step(osc);
      if (row.tolerance == 0.0) {
        // slot 4 holds the increment. It must stay unchanged on every frame even with seven
        // copies, each of which multiplies it during generate.
        ASSERT_EQ(bits(slot(osc, 4).left()), bits(expected)) << "frame " << frame;
      } else {
        ASSERT_NEAR(slot(osc, 4).left() / expected, 1.0, row.tolerance) << "frame " << frame;
      }
    }
    // Copy 0 has advanced by 20 of its increments, the restored one.
    EXPECT_NEAR(slot(osc, 6).left(), 20 * slot(osc, 4).left(), 1e-12);
  }
}

TEST(UnisonOscillator, SevenCopiesAreAPlainSumOfDetunedCopies) {
  // Copy i runs at increment x D^i: after 1000 frames its phase is 1000 x that.
  NodeHarness h;
  Voice voice;
  voice.mod_frequency = StereoValue::both(0.01);
  set_current_voice(&voice);
  Node* osc =
      h.make(op::kUnisonOscillator,
             {h.source(0), h.source(0), h.source(0.5), h.source(0), h.source(0), h.source(0.5)},
             {kSaw | copies(7) | kFollowPitch});
  // Only the last frame's output is kept for the comparison below.
  double sum = 0;
  for (int frame = 0; frame < 1000; ++frame) sum = h.step(osc).left();
  for (int i = 0; i < 7; ++i)
    EXPECT_NEAR(slot(osc, 6 + 4 * i).left(), 1000 * 0.01 * std::pow(kCopyDetune, i), 1e-9)
        << "copy " << i;
  // Saws at positions t_i: the output is 0.5 x the sum of 2 t_i - 1.
  double expected = 0;
  // slot 7 + 4i holds the position each copy used on the last frame. With colour 0.5, pw is 0.5
  // and no saw is negated.
  for (int i = 0; i < 7; ++i) expected += 2 * slot(osc, 7 + 4 * i).left() - 1;
  EXPECT_NEAR(sum, 0.5 * expected, 1e-12);
}

TEST(Waveforms, UndefinedTypesOutputZeroWhileThePhaseRuns) {
  for (int type : {2, 6, 100, 255}) {
    NodeHarness h;
    Node* lfo = h.make(op::kLfo, {h.source(1.0), h.source(0.3), h.source(0.5), h.source(1)},
                       {static_cast<uint16_t>(type | kBipolar)});
    for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(h.step(lfo).left(), 0.0) << type;
    // slot 6 is copy 0's phase, which keeps growing even though the output is 0.
    EXPECT_GT(slot(lfo, 6).left(), 0.0) << type;
  }
}

TEST(UnisonOscillator, EightCopiesAreRejectedWhenTheSongIsLoaded) {
  struct Row {
    uint16_t flags;
    bool valid;
  };
  const Row rows[] = {
      {kSine | copies(7) | kRandomPhase, true}, {kSine | 0x700, false}, {kPulse | 0x1F00, false}};
  for (const Row& row : rows) {
    test::TestSong t;
    const test::Ref osc = t.node(op::kUnisonOscillator,
                                 {t.constant(0.02f), t.constant(0), t.constant(0.5f), t.constant(0),
                                  t.constant(0), t.constant(1)},
                                 {row.flags});
    t.master(osc);
    const Song song = t.build(256);
    const auto error = ValidateSong(song);
    if (row.valid) {
      EXPECT_EQ(error, std::nullopt) << *error;
      continue;
    }
    ASSERT_TRUE(error.has_value()) << row.flags;
    // The error must name the node's word index and type as well as the copy count.
    const std::string word = "word " + std::to_string(t.word(osc)) + ": UnisonOscillator";
    EXPECT_NE(error->find(word), std::string::npos) << *error;
    EXPECT_NE(error->find("voices 8"), std::string::npos) << *error;
  }
}

// The compiler warns exactly where the engine's output is not a number: a
// triangle standing still with its peak at a position of 0 divides 0 by 0.
TEST(Waveforms, CompilerWarnsWhereAStillTriangleIsNotANumber) {
  struct Row {
    const char* node;
    bool left, right;  // the lane warns and renders NaN
  };
  // Each row is Lfo(rate, offset, colour, amount) or UnisonOscillator(direct, offset, colour,
  // transpose, detune, amount). With rate 0 and a colour clamped to 0, pw is 0, and a position of
  // 0 gives 0/0. An offset of 3 also lands on position 0; a tempo-synced rate or a direct
  // frequency keeps pw at inc above 0; a per-lane rate of (0, 0.2) or a per-lane colour leaves
  // only one lane still.
  const Row rows[] = {
      {"Lfo(0, 0, 0, 1) wave=double_triangle bipolar", true, true},
      {"Lfo(-1, 3, 0, 1) wave=triangle", true, true},
      {"Lfo(0, 0.5, 0, 1) wave=triangle", false, false},
      {"Lfo(0, 0, 0, 1) wave=triangle tempo_sync", false, false},
      {"Lfo(0, 0, 1, 1) wave=triangle", false, false},
      {"Lfo(0, 0, 0, 1) wave=pulse", false, false},
      {"Lfo((0, 0.2), 0, 0, 1) wave=triangle", true, false},
      {"UnisonOscillator(0, 2, (0.5, -0.0), 0, 0, 1) wave=triangle", false, true},
      {"UnisonOscillator(0, 0, 0, 0, 0, 1) wave=double_triangle random_phase", false, false},
      {"UnisonOscillator(0, 0, 0, 0, 0, 1) wave=double_triangle follow_pitch", true, true},
      {"UnisonOscillator(0.01, 0, 0, 0, 0, 1) wave=triangle", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    const std::string text =
        std::string("tempo 120\nlength 640\n\nx = ") + row.node + "\nroot = MasterOut(x, 1)\n";
    songfmt::CompileOptions options;
    options.file = "still.exms";
    const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
    ASSERT_TRUE(result.ok) << songfmt::FormatDiagnostics(result.errors);
    ASSERT_FALSE(songfmt::ValidateCompiled(result, options).has_value());
    const auto warnings = songfmt::CompileWarnings(result, options);
    if (row.left || row.right) {
      ASSERT_EQ(warnings.size(), 1u);
      const std::string printed = songfmt::FormatDiagnostic(warnings[0]);
      EXPECT_EQ(printed.rfind("still.exms:4:5: warning: x: ", 0), 0u) << printed;
      EXPECT_NE(printed.find(row.left ? "left lane" : "right lane"), std::string::npos) << printed;
    } else {
      EXPECT_TRUE(warnings.empty()) << songfmt::FormatDiagnostics(warnings);
    }
    const Song& song = result.song;
    // The render buffer interleaves two floats per frame.
    std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
    StartEngine(engine(), song);
    Renderer(engine()).render(out.data(), INT64_MAX);
    ShutdownEngine(engine());
    // The NaN must persist on every frame, and in exactly the lanes the warning named.
    for (size_t f = 0; f < out.size() / 2; ++f) {
      ASSERT_EQ(std::isnan(out[2 * f]), row.left) << "frame " << f;
      ASSERT_EQ(std::isnan(out[2 * f + 1]), row.right) << "frame " << f;
    }
  }
}

}  // namespace
}  // namespace exm
