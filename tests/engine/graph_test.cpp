/*
 * Tests how the engine builds its node graph from a song. At start-up only constants and nodes
 * reachable from the master root are built. Each voice build makes private copies of per-voice
 * nodes and links them to shared global nodes, which are built lazily on first reach. Released
 * voice copies wait on a deferred-free list until flushed, and the node table keeps the newest
 * copy. Cycles resolve with a one-sample delay, and a long chain of multiplies must fit and
 * render.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "tests/engine/test_song.h"

namespace exm {
namespace {

using test::Ref;
using test::TestSong;

// Starts a voice build the way a voice manager does.
Node* build_voice(uint16_t word) {
  // Each build begins under a fresh voice serial. Without it the second build_voice call would not
  // be expected to yield a copy distinct from the first, which the test requires.
  engine_lane().VoiceSerialCounter += 1;
  return GetOrCreateNode(word, 0);
}

struct VoiceGraph {
  TestSong t;
  Ref global_gain, shared, top, lazy_global;
  Song song;
  VoiceGraph() {
    // Per-voice: top = Add(Mul(shared, gain), shared); shared = OnePole(top, lazy)
    // (a cycle back through `top`), and a global node that only voices reach.
    global_gain = t.node(op::kMul, {t.constant(2), t.constant(3)});
    lazy_global = t.node(op::kAdd, {t.constant(1), t.constant(1)});
    top = t.forward();
    // The trailing false marks a node as per-voice. global_gain and lazy_global use the default
    // and are global.
    shared = t.node(op::kOnePole, {top, lazy_global}, {}, false);
    Ref product = t.node(op::kMul, {shared, global_gain}, {}, false);
    t.define(top, op::kAdd, {product, shared}, {}, false);
    // Only global_gain hangs off the master, so lazy_global is reachable solely through the
    // per-voice shared node.
    t.master(global_gain);
    song = t.build(64);
  }
};

TEST(NodeGraph, StartUpBuildsConstantsAndTheGlobalGraphOnly) {
  VoiceGraph g;
  StartEngine(engine(), g.song);
  EXPECT_NE(engine().NodeTable[0], nullptr);
  EXPECT_NE(engine().NodeTable[g.t.word(g.global_gain)], nullptr);
  EXPECT_EQ(engine().NodeTable[g.t.word(g.top)], nullptr) << "per-voice words wait for a voice";
  EXPECT_EQ(engine().NodeTable[g.t.word(g.lazy_global)], nullptr) << "reached only from voices";
  // Constants sit at every second word from first_constant_word up to end_word, and all must exist
  // after start-up.
  for (uint32_t w = engine().first_constant_word; w < engine().end_word; w += 2)
    ASSERT_NE(engine().NodeTable[w], nullptr) << "constant at word " << w;
  // Start-up leaves the stamp at 1, so the first rendered frame is a ControlTick.
  EXPECT_EQ(sample_stamp(), 1);
  ShutdownEngine(engine());
}

TEST(NodeGraph, EachVoiceGetsPrivateCopiesAndSharesGlobalNodes) {
  VoiceGraph g;
  StartEngine(engine(), g.song);
  Node* a = build_voice(g.t.word(g.top));
  Node* b = build_voice(g.t.word(g.top));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Inputs follow define(top, Add, {product, shared}): product first, shared second.
  Node* a_product = a->inputs[0];
  Node* a_shared = a->inputs[1];
  EXPECT_EQ(a_product->inputs[0], a_shared) << "a node reached twice in one build is one node";
  EXPECT_EQ(a_shared->inputs[0], a) << "the cycle closes on the node being built";
  EXPECT_NE(b->inputs[1], a_shared);
  EXPECT_EQ(a_product->inputs[1], b->inputs[0]->inputs[1]) << "global input shared";
  EXPECT_EQ(a_product->inputs[1], engine().NodeTable[g.t.word(g.global_gain)]);
  Node* lazy = engine().NodeTable[g.t.word(g.lazy_global)];
  ASSERT_NE(lazy, nullptr) << "a global word first reached from a voice is built then";
  EXPECT_EQ(lazy->is_global, 1);
  EXPECT_EQ(a_shared->inputs[1], lazy);
  EXPECT_EQ(engine().NodeTable[g.t.word(g.top)], b) << "the table names the newest copy";

  ReleaseNode(a);
  // a's build made three per-voice nodes: top, product and shared. Global inputs are not queued.
  EXPECT_EQ(DeferredFreeCount(), 3u) << "three per-voice nodes, each released once";
  // Memory stays valid until FlushDeferredFrees, so reading a released node here is allowed.
  EXPECT_EQ(a->inputs[1]->is_global, 1) << "released nodes stay readable until the flush";
  EXPECT_TRUE(NodeTableEntryLive(g.t.word(g.top))) << "the newest copy is b's";
  FlushDeferredFrees();
  EXPECT_EQ(engine().NodeTable[g.t.word(g.lazy_global)], lazy) << "global nodes survive";
  ReleaseNode(b);
  // With both copies released, no live node remains for the top word.
  EXPECT_FALSE(NodeTableEntryLive(g.t.word(g.top)));
  FlushDeferredFrees();
  ShutdownEngine(engine());
}

// A ticked before B: B reads A's previous output, A reads B's current one.
TEST(NodeGraph, CycleEntersWithOneSampleDelay) {
  TestSong t;
  Ref a = t.forward();
  Ref b = t.node(op::kAdd, {a, t.constant(1)});
  t.define(a, op::kAdd, {b, t.constant(0)});
  t.master(a);
  StartEngine(engine(), t.build(64));
  Renderer renderer(engine());
  std::vector<float> out(128);
  // One block renders 64 frames into 128 interleaved floats, with left at even indices.
  renderer.render(out.data(), 1);
  // Frame f: B = A[f-1] + 1, A = B, so A counts 1, 2, 3 ...
  for (int f = 0; f < 64; ++f) ASSERT_EQ(out[2 * f], f + 1.0f) << "frame " << f;
  ShutdownEngine(engine());
}

}  // namespace
}  // namespace exm

namespace exm {
namespace {

// The longest chain the 16-bit node area can hold builds and renders.
TEST(NodeGraph, LongestChainBuildsAndRenders) {
  TestSong t;
  const Ref one = t.constant(1.0f);
  Ref x = one;
  // 21700 multiplies by the constant 1 keep the output at exactly 1 while filling the node area.
  for (int k = 0; k < 21700; ++k) x = t.node(op::kMul, {x, one});
  t.master(x);
  const Song song = t.build(64);
  ASSERT_EQ(ValidateSong(song), std::nullopt);
  StartEngine(engine(), song);
  Renderer renderer(engine());
  std::vector<float> out(128);
  renderer.render(out.data(), 1);
  EXPECT_EQ(out[0], 1.0f);
  ShutdownEngine(engine());
}

}  // namespace
}  // namespace exm
