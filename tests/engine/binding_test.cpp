// Engines bound per thread: each owns its nodes, stamp and noise sequence, so
// harnesses never touch each other's memory and renders on several threads at
// once give the bytes of renders one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/node_harness.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::NodeHarness;
using test::Ref;
using test::TestSong;

TEST(EngineBinding, AHarnessThatEndsLeavesAnotherHarnessItsNodes) {
  NodeHarness a;
  Node* counter = a.make(op::kAdd, {a.source(1.0), a.source(0.0)});
  counter->inputs[1] = counter;  // counts 1, 2, 3 ... one per step
  a.step(counter);
  const size_t a_blocks = LiveBlockCount();
  {
    NodeHarness b;
    Node* other = b.make(op::kMul, {b.source(2.0), b.source(3.0)});
    for (int k = 0; k < 5; ++k) EXPECT_EQ(b.step(other).left(), 6.0);
    EXPECT_EQ(LiveBlockCount(), 3u) << "b's engine holds b's nodes only";
    EXPECT_EQ(sample_stamp(), 5);
    // a, used while b is bound, runs on its own engine and stamp.
    EXPECT_EQ(a.step(counter).left(), 2.0);
  }
  EXPECT_EQ(&engine(), &ProcessEngine()) << "an ended harness leaves no dangling binding";
  EngineBinding bind(a.state());
  EXPECT_EQ(LiveBlockCount(), a_blocks) << "b's end freed none of a's blocks";
  EXPECT_EQ(sample_stamp(), 2);
  EXPECT_EQ(a.step(counter).left(), 3.0);
}

TEST(EngineBinding, BindingsNestAndCarryTheStampOfTheirEngine) {
  EngineState outer, inner;
  EngineBinding bind_outer(outer);
  set_sample_stamp(40);
  {
    EngineBinding bind_inner(inner);
    EXPECT_EQ(&engine(), &inner);
    EXPECT_EQ(sample_stamp(), 0);
    set_sample_stamp(7);
    init_constants();
    random_pair();
  }
  EXPECT_EQ(&engine(), &outer);
  EXPECT_EQ(sample_stamp(), 40);
  EXPECT_EQ(inner.SampleStamp(), 7);
  EXPECT_NE(std::memcmp(&outer.RandomState, &inner.RandomState, 16), 0)
      << "the inner engine drew from its own noise sequence";
}

// Noise (the shared random sequence) in every voice, voices that start and end
// (node memory freed at block ends), the controller table and the stamp.
Song busy_song() {
  TestSong t;
  Ref noise = t.node(op::kNoise, {t.constant(0.5f), t.constant(0.25f)}, {}, false);
  Ref velocity = t.node(op::kVoiceVelocity, {t.constant(1.0f)}, {}, false);
  Ref gate = t.node(op::kVoiceGate, {t.constant(1.0f)}, {}, false);
  Ref body = test::voice_root(t, noise, velocity, gate);
  t.instrument(0, test::manager(t, body));
  Ref volume = t.node(op::kController, {t.constant(1.0f)}, {7});
  t.master(t.node(op::kMul, {test::channel_root(0), volume}));
  t.controller(0, 0, 7, 100);
  for (int k = 0; k < 12; ++k) {
    t.note_on(0, 2 + 3 * k, 48 + k, 40 + 5 * k);
    t.note_off(0, 4 + 3 * k, 48 + k);
  }
  return t.build(64 * 48);
}

std::vector<float> render_with_own_engine(const Song& song) {
  EngineState state;
  StartEngine(state, song);
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  Renderer(state).render(out.data(), INT64_MAX);
  return out;
}

TEST(EngineBinding, RendersOnSeveralThreadsAtOnceEqualRendersOneByOne) {
  const Song song = busy_song();
  ASSERT_EQ(ValidateSong(song), std::nullopt);
  const std::vector<float> alone = render_with_own_engine(song);
  ASSERT_NE(std::count(alone.begin(), alone.end(), 0.0f), static_cast<long>(alone.size()));

  constexpr int kThreads = 4;
  std::vector<std::vector<float>> outs(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] { outs[k] = render_with_own_engine(song); });
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kThreads; ++k) {
    ASSERT_EQ(outs[k].size(), alone.size());
    EXPECT_EQ(std::memcmp(outs[k].data(), alone.data(), alone.size() * sizeof(float)), 0)
        << "thread " << k;
  }
}

}  // namespace
}  // namespace exm
