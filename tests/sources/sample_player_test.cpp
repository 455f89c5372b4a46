// GmSample and SamplePlayer: a scalar model written from the player's rules,
// compared bit for bit over random inputs, and the edges of playback: one-shot
// ends, backwards from the start, loop capture, the shortest crossfade, lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "sources/samples.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"

namespace exm {
namespace {

using test::bits;

// A bank wave of `frames` (left = right = frames[m]) as wave k.
void put_wave(int k, const std::vector<double>& frames) {
  // The values are written into the bank storage for wave k, with the same value in both lanes.
  StereoValue* data = AllocateWave(engine().bank, k, static_cast<uint32_t>(frames.size()));
  for (size_t m = 0; m < frames.size(); ++m) data[m] = StereoValue::both(frames[m]);
}

// The player's rules, one lane at a time.
struct PlayerModel {
  // Each array holds one value per lane. position is kept relative to start, which tick adds on
  // entry and subtracts on exit, so a new start on a ControlTick moves the playback with it.
  double position[2] = {}, loop_start[2] = {}, loop_end[2] = {}, crossfade[2] = {};
  double start[2] = {}, rate[2] = {};
  bool in_loop[2] = {};
  double length = 0;
  const StereoValue* data = nullptr;

  static double min(double a, double b) { return a < b ? a : b; }
  static double max(double a, double b) { return a > b ? a : b; }

  double frame(int lane, int i) const { return lane == 0 ? data[i].left() : data[i].right(); }
  double read(int lane, double p) const {
    // An empty wave always reads 0, and so does every out of an empty wave.
    if (length == 0) return 0;
    // Wraps p once into [0, length), and the following frame index wraps to 0. For example, with
    // length 10 and p 9.5, q becomes 0, and the result lies halfway between frame 9 and frame 0.
    if (p < 0) p = p + length;
    if (length <= p) p = p - length;
    double q = p + 1.0;
    if (length <= q) q = 0;
    const double a = frame(lane, static_cast<int>(std::floor(p)));
    const double b = frame(lane, static_cast<int>(q));
    return (b - a) * (p - std::floor(p)) + a;
  }

  // in[k][lane] are the seven inputs; input 0 is replaced by the provider.
  void tick(bool control_tick, const double in[7][2], bool looping, uint32_t provider_length,
            const StereoValue* provider_data, double out[2]) {
    if (control_tick) {
      length = provider_length;
      data = provider_data;
      // The rate is fast_exp2 of pitch × 128 semitones, so a pitch of 0 gives fast_exp2(0).
      const StereoValue r =
          fast_exp2((StereoValue::pair(in[2][0], in[2][1]) * k::k128) * k::kSemitoneFactor);
      for (int l = 0; l < 2; ++l) {
        // start is clamped to [0, length - 1] frames: with length 10, an input of 0.95 gives 9.5
        // and 1.0 gives 9.
        start[l] = max(0, min(length - 1.0, in[1][l] * length));
        const double a = max(0, min(length - 1.0, in[4][l] * length));
        const double b = max(0, min(length - 1.0, in[5][l] * length));
        // Sorting the two points makes their input order irrelevant.
        loop_start[l] = min(a, b);
        loop_end[l] = max(a, b);
        const double x = max(0, min(1.0, in[6][l]));
        // The crossfade is a fraction of half the loop length, but never less than 1 frame: loop
        // 16..32 with fraction 0 gives max(0, 1) = 1.
        crossfade[l] = max(x * ((loop_end[l] - loop_start[l]) * 0.5), 1.0);
        rate[l] = l == 0 ? r.left() : r.right();
      }
    }
    double v[2], dir[2];
    for (int l = 0; l < 2; ++l) {
      // A direction input below 0.5 plays forwards.
      dir[l] = in[3][l] < 0.5 ? 1.0 : -1.0;
      position[l] = position[l] + start[l];
      v[l] = read(l, position[l]);
      // in_loop latches once the absolute position lies inside the loop, and nothing clears it.
      if (looping && loop_start[l] <= position[l] && position[l] <= loop_end[l]) in_loop[l] = true;
    }
    // Once either lane is captured, both lanes take this branch, but only a lane whose own in_loop
    // is set is crossfaded or wrapped.
    const bool captured = looping && (in_loop[0] || in_loop[1]);
    for (int l = 0; l < 2; ++l) {
      const double step = rate[l] * dir[l];
      if (captured) {
        const double c = max(loop_start[l], min(loop_end[l], position[l]));
        const double boundary = dir[l] > 0 ? loop_end[l] : loop_start[l];
        const double restart = dir[l] > 0 ? loop_start[l] : loop_end[l];
        const double jump = restart + dir[l] * crossfade[l];
        const double dist = boundary - c;
        position[l] = c;
        // back is read the same distance before the jump target as the position is before the
        // boundary. g falls from 1 to 0 over the last crossfade frames before the boundary.
        const double back = read(l, jump - dist);
        const double g = min(std::fabs(dist), crossfade[l]) / crossfade[l];
        if (in_loop[l]) v[l] = g * (v[l] - back) + back;
        position[l] = position[l] + step;
        const double d = boundary - position[l];
        // An overshoot past the boundary continues from restart + dir × crossfade, less the
        // overshoot.
        if (in_loop[l] && d * dir[l] < 0) position[l] = jump - d;
      } else {
        position[l] = position[l] + step;
      }
      // Playback parks in [-1, length], and the output is 0 anywhere outside [0, length).
      position[l] = max(-1.0, min(length, position[l]));
      out[l] = (length <= position[l] || position[l] < 0) ? 0.0 : v[l];
      position[l] = position[l] - start[l];
    }
  }
};

struct Rig {
  test::NodeHarness h;
  Node* wave;
  Node* in[6];
  Node* player;
  Rig(int wave_index, bool looping) {
    // The GmSample node provides wave wave_index to the player's input 0. The player's flag value
    // is 9 when looping and 1 otherwise.
    wave = h.make(op::kGmSample, {}, {static_cast<uint16_t>(wave_index)});
    for (Node*& n : in) n = h.source(0.0);
    player = h.make(op::kSamplePlayer, {wave, in[0], in[1], in[2], in[3], in[4], in[5]},
                    {static_cast<uint16_t>(looping ? 9 : 1)});
  }
  // start, pitch, direction, loop a, loop b, crossfade: both lanes alike.
  void set(std::initializer_list<double> values) {
    int k = 0;
    // Fills the inputs in order; any left unlisted keep their values.
    for (double v : values) in[k++]->out = StereoValue::both(v);
  }
  std::vector<StereoValue> run(int frames) {
    std::vector<StereoValue> out;
    for (int f = 0; f < frames; ++f) out.push_back(h.step(player));
    return out;
  }
};

TEST(SamplePlayer, MatchesTheModelBitForBitOverRandomInputs) {
  // A fixed seed keeps the trials repeatable. Every third trial does not loop, and trials 9, 19
  // and so on use an empty wave.
  std::mt19937_64 rng(20261213);
  std::uniform_real_distribution<double> unit(-0.2, 1.2), pitch(-0.3, 0.3), wave(-1, 1);
  for (int trial = 0; trial < 60; ++trial) {
    const bool looping = trial % 3 != 0;
    const int length = trial % 10 == 9 ? 0 : 1 + static_cast<int>(rng() % 300);
    Rig rig(7, looping);
    StereoValue* data = AllocateWave(engine().bank, 7, length);
    for (int m = 0; m < length; ++m) data[m] = StereoValue::pair(wave(rng), wave(rng));
    PlayerModel model;
    double in[7][2] = {};
    for (int f = 0; f < 2000; ++f) {
      const bool control_tick = f % 16 == 0;
      // Inputs wander at every frame; the player reads some only on ControlTicks.
      if (f % 5 == 0 || f == 0) {
        // On even trials the right lane copies the left lane.
        const bool same = trial % 2 == 0;
        for (int k = 1; k < 7; ++k) {
          for (int l = 0; l < 2; ++l) {
            double v = k == 2 ? pitch(rng) : unit(rng);
            // Direction is 0.25 or 0.75, well clear of the 0.5 threshold.
            if (k == 3) v = (rng() % 2) ? 0.25 : 0.75;
            in[k][l] = (same && l == 1) ? in[k][0] : v;
          }
          // in[k] feeds rig.in[k - 1], because the provider takes the player's input 0.
          rig.in[k - 1]->out = StereoValue::pair(in[k][0], in[k][1]);
        }
      }
      const StereoValue got = rig.h.step(rig.player);
      double want[2];
      {
        test::FpGuard mode;
        model.tick(control_tick, in, looping, length, data, want);
      }
      ASSERT_EQ(bits(got.left()), bits(want[0])) << "trial " << trial << " frame " << f;
      ASSERT_EQ(bits(got.right()), bits(want[1])) << "trial " << trial << " frame " << f;
    }
  }
}

TEST(SamplePlayer, PitchZeroPlaysAtFastExp2OfZero) {
  Rig rig(0, false);
  put_wave(0, std::vector<double>(64, 0.5));
  rig.run(1);
  // slots[9] holds the rate computed on the first ControlTick.
  const StereoValue rate = rig.player->slots[13 - 4];
  EXPECT_EQ(rate.left(), 0.9999999999708962);
  EXPECT_EQ(rate.right(), 0.9999999999708962);
}

TEST(SamplePlayer, OneShotEnds) {
  // Frames 1..10; at rate 0.99999999997 the eleventh step would pass the end.
  std::vector<double> ramp;
  for (int m = 1; m <= 10; ++m) ramp.push_back(m / 16.0);
  struct Row {
    const char* name;
    double start, direction;
    int first_silent;
  };
  // The output is 0 only once the stepped position reaches 10 or drops below 0. From start 9 (0.95
  // clamps to 9) going backwards, frame 8 still ends at 9 - 9r ≈ 2.6e-10, and frame 9 is below 0.
  const Row rows[] = {
      {"forward from the start", 0.0, 0.0, 10},
      {"forward from the middle", 0.5, 0.0, 5},
      {"backwards from the start is silent at once", 0.0, 1.0, 0},
      {"backwards from the end", 0.95, 1.0, 9},
  };
  for (const Row& row : rows) {
    Rig rig(0, false);
    put_wave(0, ramp);
    rig.set({row.start, 0.0, row.direction, 0, 0, 0});
    const auto out = rig.run(40);
    for (int f = 0; f < 40; ++f) {
      if (f < row.first_silent) {
        EXPECT_NE(out[f].left(), 0.0) << row.name << " frame " << f;
      } else {
        EXPECT_EQ(bits(out[f].left()), 0u) << row.name << " frame " << f;
      }
    }
  }
}

TEST(SamplePlayer, BackwardsPlaysTheFramesInReverse) {
  std::vector<double> ramp;
  for (int m = 0; m < 32; ++m) ramp.push_back(m / 32.0);
  Rig rig(0, false);
  put_wave(0, ramp);
  rig.set({1.0, 0.0, 1.0, 0, 0, 0});  // from the last frame, backwards
  const auto out = rig.run(40);
  for (int f = 0; f + 1 < 31; ++f) EXPECT_GT(out[f].left(), out[f + 1].left()) << f;
  // The start clamps to frame 31, and frame 0 reads it exactly.
  EXPECT_EQ(out[0].left(), 31 / 32.0);
  EXPECT_EQ(out[35].left(), 0.0);
}

TEST(SamplePlayer, LoopCapturesOnlyOncePlaybackHasBeenInside) {
  std::vector<double> ramp;
  // The loop 0.2..0.4 covers frames 20..40, whose values are about 0.2 to 0.4. Silence after a
  // one-shot end fails the 0.18 bound.
  for (int m = 0; m < 100; ++m) ramp.push_back(m / 100.0 + 0.001);
  struct Row {
    const char* name;
    double start, loop_a, loop_b;
    bool captured;
  };
  const Row rows[] = {
      {"starts before the loop and runs into it", 0.0, 0.2, 0.4, true},
      {"loop points in either order", 0.0, 0.4, 0.2, true},
      {"starts after the loop and never enters it", 0.6, 0.2, 0.4, false},
  };
  for (const Row& row : rows) {
    Rig rig(0, true);
    put_wave(0, ramp);
    rig.set({row.start, 0.0, 0.0, row.loop_a, row.loop_b, 0.0});
    const auto out = rig.run(400);
    // Captured playback stays between the loop points (with one frame of fade).
    bool stayed = true;
    for (int f = 100; f < 400; ++f) stayed = stayed && out[f].left() > 0.18 && out[f].left() < 0.42;
    EXPECT_EQ(stayed, row.captured) << row.name;
    // slots[4] is nonzero exactly when the loop captured playback.
    EXPECT_EQ(rig.player->slots[8 - 4].left() != 0.0, row.captured) << row.name;
  }
}

TEST(SamplePlayer, CrossfadeOfZeroIsOneFrame) {
  std::vector<double> ramp;
  // Each value equals its index, so the output equals the read position.
  for (int m = 0; m < 64; ++m) ramp.push_back(m);
  Rig rig(0, true);
  put_wave(0, ramp);
  rig.set({0.0, 0.0, 0.0, 0.25, 0.5, 0.0});  // loop 16..32 (64 * 0.5 = 32)
  rig.run(1);
  // max(0 × 8, 1) = 1 frame.
  EXPECT_EQ(rig.player->slots[7 - 4].left(), 1.0);  // crossfade_length
  const auto out = rig.run(200);
  // Inside the loop the output never leaves [16, 32]: the seam fades within one frame.
  for (int f = 40; f < 200; ++f) {
    EXPECT_GE(out[f].left(), 16.0) << f;
    EXPECT_LE(out[f].left(), 32.0) << f;
  }
}

TEST(SamplePlayer, EqualLanesMoveTogether) {
  Rig rig(0, true);
  StereoValue* data = AllocateWave(engine().bank, 0, 50);
  // The right lane is the negated left lane, so identical positions make the right output exactly
  // -left. The loop runs from frame 15 to 40, with a crossfade of 0.4 × 12.5 = 5 frames.
  for (int m = 0; m < 50; ++m) data[m] = StereoValue::pair(m * 0.01, -m * 0.01);
  rig.set({0.1, 0.05, 0.0, 0.3, 0.8, 0.4});
  for (const StereoValue& v : rig.run(300)) EXPECT_EQ(bits(v.right()), bits(-v.left()));
}

TEST(SamplePlayer, EmptySampleIsSilent) {
  // The provider publishes length 0, so read returns 0 and out stays 0.
  Rig rig(300, true);  // no wave 300 in the bank
  rig.set({0.5, 0.0, 0.0, 0.2, 0.4, 0.5});
  for (const StereoValue& v : rig.run(64)) EXPECT_TRUE(v.left() == 0.0 && v.right() == 0.0);
}

TEST(GmSample, PublishesItsWave) {
  test::NodeHarness h;
  put_wave(3, {0.25, -0.5, 0.75});
  Node* three = h.make(op::kGmSample, {}, {3});
  Node* missing = h.make(op::kGmSample, {}, {4});
  h.step(three);
  h.step(missing);
  const auto& f = three->fields<SampleProviderFields>();
  // The length is published in both lanes, and the data points into the bank. A missing wave gives
  // length 0 and null data, and the node's own output stays 0.
  EXPECT_EQ(f.sample_length.left(), 3.0);
  EXPECT_EQ(f.sample_length.right(), 3.0);
  EXPECT_EQ(f.sample_data, engine().bank.wave_data[3]);
  EXPECT_EQ(missing->fields<SampleProviderFields>().sample_length.left(), 0.0);
  EXPECT_EQ(missing->fields<SampleProviderFields>().sample_data, nullptr);
  EXPECT_EQ(three->out.left(), 0.0);
}

}  // namespace
}  // namespace exm
