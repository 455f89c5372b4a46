#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/graph_period.h"
#include "engine/opcode_table.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/test_song.h"
#include "tests/voices/voice_rig.h"
#include "voices/channel.h"

namespace exm {
namespace {

using test::Ref;
using test::TestSong;

std::vector<float> render_all(const Song& song) {
  EXPECT_EQ(ValidateSong(song), std::nullopt);
  StartEngine(engine(), song);
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  Renderer renderer(engine());
  EXPECT_EQ(renderer.render(out.data(), INT64_MAX), static_cast<int64_t>(out.size() / 2));
  EXPECT_TRUE(renderer.done());
  EXPECT_EQ(renderer.render(out.data(), 1), 0) << "nothing is left after the last block";
  return out;
}

// A counter: Add(itself, 1) yields 1, 2, 3 ... one per frame.
Ref counter(TestSong& t) {
  Ref c = t.forward();
  t.define(c, op::kAdd, {c, t.constant(1)});
  return c;
}

TEST(RenderLoop, WholeBlocksAndControlTickTiming) {
  TestSong t;
  // Pan's gains follow the position only on ControlTicks: frames 0, 16, 32 ...
  Ref position = t.node(op::kMul, {counter(t), t.constant(1.0f / 1024)});
  t.master(t.node(op::kPan, {t.constant(1), position}));
  const Song song = t.build(100);
  const std::vector<float> out = render_all(song);
  ASSERT_EQ(out.size(), 2u * 128) << "100 frames render as two whole blocks";
  EXPECT_EQ(sample_stamp(), 129) << "frame f is computed with stamp f + 1";
  for (int f = 0; f < 128; ++f) {
    const int control = f - f % 16;
    float expected;
    {
      test::FpGuard mode;
      expected = static_cast<float>(std::sqrt((control + 1) / 1024.0));
    }
    EXPECT_EQ(out[2 * f + 1], expected) << "frame " << f;
  }
  ShutdownEngine(engine());
}

TEST(RenderLoop, FloatConversionRoundsTowardZero) {
  TestSong t;
  // 1 + (1 - 2^-20) * 2^-23 is exact in double and lies just below the float
  // 1 + 2^-23: to nearest it would round up, toward zero it gives 1.0f.
  const float fraction = static_cast<float>((1.0 - 0x1p-20) * 0x1p-23);
  t.master(t.node(op::kAdd, {t.constant(1.0f), t.stereo(fraction, -fraction)}));
  const std::vector<float> out = render_all(t.build(64));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f - 0x1p-23f) << "the right lane converts on its own";
  ShutdownEngine(engine());
}

TEST(RenderLoop, RenderingIsDeterministic) {
  TestSong t;
  Ref c = counter(t);
  Ref shaped =
      t.node(op::kOverdrive, {t.node(op::kMul, {c, t.constant(0.001f)}), t.constant(0.7f)});
  t.master(t.node(op::kOnePole, {shaped, t.stereo(0.3f, -0.6f)}));
  const Song song = t.build(5000);
  const std::vector<float> first = render_all(song);
  const std::vector<float> second = render_all(song);
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
  ShutdownEngine(engine());
}

// The global graph's plan computes what the pull from the root computes, in
// its order: a feedback loop, a node two paths share, two noise nodes that
// draw from one sequence (so their order shows), and a sum pulled last to
// first. Nothing but the plan reaches these nodes, so each has one step, with
// no stamp check.
TEST(RenderLoop, TheGraphPlanRendersWhatThePullRenders) {
  TestSong t;
  Ref c = counter(t);
  Ref shared = t.node(op::kOnePole, {t.node(op::kMul, {c, t.constant(0.001f)}), t.constant(0.5f)});
  Ref first = t.node(op::kNoise, {t.constant(0.25f), shared});
  Ref second = t.node(op::kNoise, {t.constant(0.75f), t.node(op::kAdd, {shared, c})});
  t.master(t.node(op::kSum, {first, second, shared}));
  const Song song = t.build(64 * 20);
  SetGraphPlans(false);
  const std::vector<float> pulled = render_all(song);
  SetGraphPlans(true);
  const std::vector<float> planned = render_all(song);
  ASSERT_EQ(pulled.size(), planned.size());
  EXPECT_EQ(std::memcmp(pulled.data(), planned.data(), pulled.size() * sizeof(float)), 0);

  Node* root = engine().NodeTable[0];
  const GraphPlan plan = RecordGraphPlan(std::span<Node* const>(&root, 1));
  int shared_steps = 0;
  for (const GraphPlanStep& step : plan.steps) {
    EXPECT_NE(step.node->opcode, op::kConstant) << "a constant's tick does nothing";
    EXPECT_EQ(step.skip, 0) << OpcodeTable[step.node->opcode].name << ": no other pull reaches it";
    if (step.node == engine().NodeTable[t.word(shared)]) ++shared_steps;
  }
  EXPECT_EQ(shared_steps, 1) << "computed once";
  ShutdownEngine(engine());
}

// Global nodes that a voice reads as well: the voices (pulled by the channel
// before the rest of the master section) compute them first in frames with a
// note, the plan in frames without. Both draw noise, so a second computation
// in a frame would show. The plan checks their stamps and passes over them and
// their inputs' steps; the nodes only the plan reaches keep one plain step.
TEST(RenderLoop, TheGraphPlanChecksTheNodesAVoiceReads) {
  TestSong t;
  Ref c = counter(t);
  Ref drawn = t.node(op::kNoise, {t.constant(0.5f), t.constant(0.25f)});
  Ref smoothed = t.node(op::kNoise, {t.node(op::kOnePole, {drawn, t.constant(0.3f)}), c});
  Ref velocity = t.node(op::kVoiceVelocity, {t.constant(1.0f)}, {}, false);
  Ref gate = t.node(op::kVoiceGate, {t.constant(1.0f)}, {}, false);
  Ref body = t.node(op::kAdd, {drawn, smoothed}, {}, false);
  t.instrument(0, test::manager(t, test::voice_root(t, body, velocity, gate)));
  Ref counted = t.node(op::kAdd, {drawn, c});
  Ref scaled = t.node(op::kMul, {smoothed, counted});
  t.master(t.node(op::kSum, {scaled, test::channel_root(0)}));
  for (int k = 0; k < 6; ++k) {
    t.note_on(0, 1 + 3 * k, 48 + k, 100);
    t.note_off(0, 2 + 3 * k, 48 + k);
  }
  const Song song = t.build(64 * 24);
  SetGraphPlans(false);
  const std::vector<float> pulled = render_all(song);
  SetGraphPlans(true);
  const std::vector<float> planned = render_all(song);
  ASSERT_EQ(pulled.size(), planned.size());
  EXPECT_EQ(std::memcmp(pulled.data(), planned.data(), pulled.size() * sizeof(float)), 0);
  EXPECT_NE(std::count(planned.begin(), planned.end(), 0.0f), static_cast<long>(planned.size()));

  Node* root = engine().NodeTable[0];
  const GraphPlan plan = RecordGraphPlan(std::span<Node* const>(&root, 1));
  const auto steps_of = [&](Ref r) {
    std::vector<GraphPlanStep> found;
    for (const GraphPlanStep& step : plan.steps) {
      if (step.node == engine().NodeTable[t.word(r)]) found.push_back(step);
    }
    return found;
  };
  const std::vector<GraphPlanStep> drawn_steps = steps_of(drawn);
  ASSERT_EQ(drawn_steps.size(), 1u);
  EXPECT_EQ(drawn_steps[0].skip, 1) << "checked and computed in one: its inputs are constants";
  const std::vector<GraphPlanStep> smoothed_steps = steps_of(smoothed);
  ASSERT_EQ(smoothed_steps.size(), 2u) << "checked on entering, then computed";
  EXPECT_EQ(smoothed_steps[0].run, nullptr);
  EXPECT_GT(smoothed_steps[0].skip, 2) << "passes over its inputs' steps";
  EXPECT_EQ(smoothed_steps[1].skip, 0);
  for (Ref only_plan : {scaled, counted}) {
    const std::vector<GraphPlanStep> steps = steps_of(only_plan);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].skip, 0) << "no other pull reaches it: no check";
  }
  ShutdownEngine(engine());
}

// The global graph a control period at a time renders what it renders frame
// by frame: a channel read from three places (its follower moves three times a
// frame) that falls quiet, which a period near its threshold must run frame by
// frame; a muted channel that a sidechain reads; a feedback loop and a node a
// voice reads, both of which stay in the frame-by-frame pass.
TEST(RenderLoop, TheGlobalGraphByPeriodRendersWhatFramesRender) {
  TestSong t;
  Ref c = counter(t);
  Ref ramp = t.node(op::kMul, {c, t.constant(0.0001f)});
  Ref velocity = t.node(op::kVoiceVelocity, {t.constant(1.0f)}, {}, false);
  Ref gate = t.node(op::kVoiceGate, {t.constant(1.0f)}, {}, false);
  Ref tone = t.node(op::kAdd, {t.node(op::kMul, {ramp, velocity}, {}, false), velocity}, {}, false);
  t.instrument(0, test::manager(t, test::voice_root(t, tone, velocity, gate)));
  t.instrument(1, test::manager(t, test::voice_root(t, velocity, velocity, gate)));
  const Ref ch0 = test::channel_root(0);
  const Ref ch1 = test::channel_root(1);
  // The loop stays in the frame-by-frame pass; what reads it does not.
  Ref echo = t.forward();
  t.define(
      echo, op::kOnePole,
      {t.node(op::kAdd, {ramp, t.node(op::kMul, {echo, t.constant(-0.5f)})}), t.constant(0.9f)});
  Ref ducked = t.node(op::kCompressor, {t.node(op::kAdd, {ch0, echo}), ch1, t.constant(0.6f),
                                        t.constant(-0.5f), t.constant(0.01f), t.constant(0.2f)});
  t.master(t.node(op::kSum, {ch0, ducked, t.node(op::kMul, {ch0, ramp})}));
  t.note_on(0, 2, 60, 100);
  t.note_off(0, 9, 60);
  t.note_on(1, 5, 64, 90);
  t.note_off(1, 7, 64);
  const Song song = t.build(64 * 1200);
  auto render = [&](bool periods) {
    SetGraphPeriods(periods);
    EXPECT_EQ(ValidateSong(song), std::nullopt);
    StartEngine(engine(), song);
    MuteChannelRoot(engine().NodeTable[3 + 3 * 1]);
    std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
    Renderer renderer(engine());
    renderer.render(out.data(), INT64_MAX);
    SetGraphPeriods(true);
    return out;
  };
  const std::vector<float> framed = render(false);
  EXPECT_EQ(engine().lane.graph_periods_stepped, 0u);
  ShutdownEngine(engine());
  const std::vector<float> stepped = render(true);
  ASSERT_EQ(framed.size(), stepped.size());
  EXPECT_EQ(std::memcmp(framed.data(), stepped.data(), framed.size() * sizeof(float)), 0);
  EXPECT_TRUE(all_bits_zero(engine().NodeTable[3]->fields<ChannelRootFields>().active_mask))
      << "channel 0 fell quiet";
  EXPECT_GT(engine().lane.graph_periods_stepped, 4000u);
  EXPECT_GT(engine().lane.graph_periods_framed, 0u) << "near the threshold, frame by frame";
  ShutdownEngine(engine());
}

// A voice manager reached through a ChannelRoot that the graph ticks many
// times a frame (16 here) runs a period at a time only while the root cannot
// fall quiet within it, each tick moving its follower. The voices count their
// frames while their channels fall quiet (a controller at 0 keeps the count
// silent, a small offset of its own sets when each channel falls quiet); a
// note wakes the channels and the controller lets the counts be heard.
TEST(RenderLoop, AVoiceRunsByPeriodOnlyWhileItsRootStaysAwake) {
  TestSong t;
  std::vector<Ref> reads;
  for (int ch = 0; ch < 4; ++ch) {
    Ref count = t.forward();
    t.define(count, op::kAdd, {count, t.constant(1.0f / 65536)}, {}, false);
    Ref level =
        t.node(op::kController, {t.constant(1)}, {static_cast<uint16_t>(ch * 128 + 7)}, false);
    Ref velocity = t.node(op::kVoiceVelocity, {t.constant(1.0f)}, {}, false);
    Ref gate = t.node(op::kVoiceGate, {t.constant(1.0f)}, {}, false);
    Ref body = t.node(
        op::kAdd,
        {t.node(op::kMul, {count, level}, {}, false), t.constant(static_cast<float>(ch) * 2e-6f)},
        {}, false);
    t.instrument(ch, test::manager(t, test::voice_root(t, body, velocity, gate)));
    reads.push_back(t.node(op::kSum, std::vector<Ref>(16, test::channel_root(ch))));
    t.note_on(ch, 1, 60, 127);
    t.note_on(ch, 1500, 64, 127);
    t.controller(ch, 1500, 7, 127);
  }
  t.master(t.node(op::kSum, reads));
  const Song song = t.build(64 * 1600);
  auto render = [&](bool periods) {
    SetVoicePeriods(periods);
    std::vector<float> out = render_all(song);
    SetVoicePeriods(true);
    return out;
  };
  const std::vector<float> framed = render(false);
  ShutdownEngine(engine());
  const std::vector<float> by_period = render(true);
  EXPECT_GT(engine().lane.voice_frames_by_period, 0u);
  ShutdownEngine(engine());
  ASSERT_EQ(framed.size(), by_period.size());
  EXPECT_NE(framed[2 * 64 * 1599], 0.0f) << "the counts are heard";
  EXPECT_EQ(std::memcmp(framed.data(), by_period.data(), framed.size() * sizeof(float)), 0);
}

TEST(RenderLoop, ChannelSleepsAfterSilenceAndWakesOnANote) {
  TestSong t;
  t.note_on(2, 0, 60, 100);  // no manager takes it, yet the channel wakes
  t.note_off(2, 10000, 60);  // at frame 640000
  const Song song = t.build(64 * 10100);
  ASSERT_EQ(ValidateSong(song), std::nullopt);
  StartEngine(engine(), song);
  Node* root = engine().NodeTable[3 + 3 * 2];
  const auto& f = root->fields<ChannelRootFields>();
  RenderFpMode mode;
  Renderer r(engine());
  std::vector<float> block(128);
  int64_t slept_at = -1;
  StereoValue slept_level;
  while (!r.done() && engine().block_start < 640000) {
    r.render(block.data(), 1);
    if (slept_at < 0 && all_bits_zero(f.active_mask)) {
      slept_at = engine().block_start;
      slept_level = f.level;
    }
  }
  // From level 0.125 the follower needs about four seconds to reach 0.00001.
  EXPECT_GT(slept_at, 4.0 * 44100);
  EXPECT_LT(slept_at, 4.2 * 44100);
  EXPECT_EQ(std::memcmp(&f.level, &slept_level, sizeof slept_level), 0)
      << "a sleeping channel is not evaluated: its follower holds";
  EXPECT_TRUE(all_bits_zero(engine().NodeTable[3]->fields<ChannelRootFields>().active_mask))
      << "channels without notes never wake";
  r.render(block.data(), 1);  // the block of the note-off
  EXPECT_GT(f.level.left(), 0.1245) << "woken at 0.125, then 64 frames of silence";
  EXPECT_LT(f.level.left(), 0.125);
  ShutdownEngine(engine());
}

TEST(RenderLoop, ControllerValuesReachTheTableAtTheirBlock) {
  TestSong t;
  t.controller(1, 0, 0, 128);
  t.controller(1, 2, 0, 0);
  t.controller(1, 2, 7, 127);
  t.controller(1, 3, 0, 255);
  const Song song = t.build(256);
  ASSERT_EQ(ValidateSong(song), std::nullopt);
  StartEngine(engine(), song);
  RenderFpMode mode;
  Renderer r(engine());
  std::vector<float> block(128);
  const StereoValue& cc0 = engine().ControllerTable[1 * 128 + 0];
  const double expected[] = {0.0, 0.0, -1.0, 0.9921875};
  for (double e : expected) {
    r.render(block.data(), 1);
    EXPECT_EQ(cc0.left(), e);
    EXPECT_EQ(cc0.right(), e);
  }
  EXPECT_EQ(engine().ControllerTable[1 * 128 + 7].left(), 127 / 128.0);
  ShutdownEngine(engine());
}

}  // namespace
}  // namespace exm
