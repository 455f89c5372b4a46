// Voices run from their recorded evaluation order compute exactly what the
// recursive pull from their root computes: random voice subgraphs with
// feedback loops (inside the voice and through its manager), shared global
// nodes (a noise source drawing from the shared random sequence), voice values
// scaled by other nodes of the voice, stolen and ending voices; every frame's
// output compared bit for bit, with plans and without, and with nodes that
// leave their constant inputs out of their pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::Ref;
using test::TestSong;

struct KindChoice {
  int opcode;
  int inputs;  // 0: a Sum of 1 to 4
};
constexpr KindChoice kKinds[] = {
    {op::kAdd, 2},          {op::kMul, 2},
    {op::kClip, 2},         {op::kCrossfade, 3},
    {op::kOnePole, 2},      {op::kOneZero, 2},
    {op::kOverdrive, 2},    {op::kPan, 2},
    {op::kSum, 0},          {op::kTrigger, 1},
    {op::kIsActive, 1},     {op::kNoise, 2},
    {op::kLfo, 4},          {op::kEnvelope, 5},
    {op::kBiquad, 4},       {op::kShaper, 3},
    {op::kVoiceNote, 1},    {op::kVoiceGate, 1},
    {op::kVoiceTrigger, 1}, {op::kVoiceVelocity, 1},
    {op::kController, 1},   {op::kStateVariableFilter, 3},
};

// One random song: two channels whose managers play random subgraphs over a
// global LFO and a global noise source, with overlapping notes, more than the
// polyphony allows.
struct RandomSong {
  TestSong t;
  std::vector<Ref> managers;

  explicit RandomSong(uint32_t seed) {
    InitOpcodeTable();
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const Ref global_noise =
        t.node(op::kNoise, {t.constant(0.3f), t.constant(0.5f)}, params(op::kNoise));
    const Ref global_lfo =
        t.node(op::kLfo, {t.constant(0.2f), t.constant(0.0f), t.constant(0.5f), t.constant(0.5f)},
               params(op::kLfo));
    for (int ch = 0; ch < 2; ++ch) {
      const int n = 4 + pick(10);
      std::vector<Ref> body(n);
      for (Ref& r : body) r = t.forward();
      const Ref manager_ref = t.forward();
      auto input = [&]() -> Ref {
        switch (pick(8)) {
          case 0:
            return t.constant(static_cast<float>(pick(200) - 100) / 64.0f);
          case 1:
            return global_noise;
          case 2:
            return global_lfo;
          case 3:
            return manager_ref;
          default:
            return body[pick(n)];
        }
      };
      for (int k = 0; k < n; ++k) {
        const KindChoice& kind = kKinds[pick(std::size(kKinds))];
        const int inputs = kind.inputs == 0 ? 1 + pick(4) : kind.inputs;
        std::vector<Ref> in;
        for (int i = 0; i < inputs; ++i) in.push_back(input());
        std::vector<uint16_t> words = params(kind.opcode);
        if (kind.opcode == op::kController) words = {static_cast<uint16_t>(ch * 128 + 7)};
        if (kind.opcode == op::kLfo || kind.opcode == op::kShaper) words[0] = pick(4);
        t.define(body[k], kind.opcode, in, words, false);
      }
      const Ref env = t.node(op::kEnvelope,
                             {t.constant(0.01f), t.constant(0.05f), t.constant(0.5f),
                              t.constant(0.05f), body[pick(n)]},
                             params(op::kEnvelope), false);
      const Ref root =
          test::voice_root(t, body[pick(n)], env, t.node(op::kIsActive, {env}, {}, false));
      test::ManagerSpec spec;
      spec.polyphony_code = 3;  // 8 voices: the notes below steal some
      t.define(manager_ref, op::kVoiceManager,
               {root, t.constant(0.0f), t.constant(0.0f), t.constant(0.0f)}, spec.words());
      t.instrument(ch, manager_ref);
      managers.push_back(manager_ref);
      for (int note = 0; note < 24; ++note) {
        const uint32_t on = static_cast<uint32_t>(pick(60));
        const int key = 40 + pick(30);
        t.note_on(ch, on, key, 1 + pick(127));
        t.note_off(ch, on + 1 + pick(20), key);
      }
      t.controller(ch, 5, 7, pick(128));
    }
  }

  std::vector<uint16_t> params(int opcode) const {
    return std::vector<uint16_t>(std::max(OpcodeTable[opcode].param_words, 0), 0);
  }
};

struct Frames {
  std::vector<StereoValue> values;  // per frame: the root, then each manager
  int planned_voice_starts = 0;
};

// With or without voice plans, and with constant inputs left out of the nodes'
// pulls or pulled as every other input.
Frames render(const RandomSong& s, bool plans, bool constants_left_out = true) {
  SetVoicePlans(plans);
  SetConstantPullsLeftOut(constants_left_out);
  const Song song = s.t.build(64 * 120);
  Frames frames;
  {
    test::Rig rig(song);
    std::vector<Node*> managers;
    for (Ref m : s.managers) managers.push_back(engine().NodeTable[s.t.word(m)]);
    rig.render_until(song.total_samples(), [&](int64_t) {
      frames.values.push_back(engine().NodeTable[0]->out);
      for (Node* m : managers) {
        frames.values.push_back(m->out);
        const VoiceManagerState& st = manager_state(m);
        for (int p = 0; p < st.voice_count; ++p)
          frames.planned_voice_starts += st.voices[st.voice_order[p]].plan != nullptr;
      }
    });
  }
  SetVoicePlans(true);
  SetConstantPullsLeftOut(true);
  return frames;
}

TEST(VoicePlan, RandomSubgraphsWithFeedbackRenderAsPulledFromTheRoot) {
  int planned = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const RandomSong s(seed);
    // The reference pulls every input of every node, constants included.
    const Frames pulled = render(s, false, false);
    const Frames planned_run = render(s, true);
    const Frames pulled_without_constants = render(s, false);
    EXPECT_EQ(pulled.planned_voice_starts, 0);
    planned += planned_run.planned_voice_starts > 0;
    for (const Frames* run : {&planned_run, &pulled_without_constants}) {
      ASSERT_EQ(pulled.values.size(), run->values.size());
      for (size_t k = 0; k < pulled.values.size(); ++k) {
        ASSERT_EQ(std::memcmp(&pulled.values[k], &run->values[k], sizeof(StereoValue)), 0)
            << "seed " << seed << ", value " << k
            << (run == &planned_run ? ", voice plans" : ", constants left out");
      }
    }
  }
  EXPECT_EQ(planned, 40) << "every song ran voices from a plan";
}

// The recorded order itself: a voice value scaled by a node of its own voice
// computes at each pull (it has no stamp), so its two consumers may see
// different values in one frame; every other node computes once, after its
// inputs, the loop closing where the pull re-enters it; constants are left out.
TEST(VoicePlan, RecordsTheOrderOfThePull) {
  TestSong t;
  const Ref feedback = t.forward();
  const Ref note = t.node(op::kVoiceNote, {feedback}, {}, false);
  const Ref first = t.node(op::kAdd, {note, t.constant(1.0f)}, {}, false);
  t.define(feedback, op::kOnePole, {first, t.constant(0.5f)}, {}, false);
  const Ref second = t.node(op::kMul, {note, feedback}, {}, false);
  const Ref signal = t.node(op::kAdd, {first, second}, {}, false);
  const Ref root = test::voice_root(t, signal, t.constant(1.0f), t.constant(1.0f));
  const Ref m = test::manager(t, root);
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  test::Rig rig(t.build(64 * 2));
  rig.render_until(1, [](int64_t) {});
  const VoiceManagerState& s = manager_state(engine().NodeTable[t.word(m)]);
  ASSERT_EQ(s.voice_count, 1);
  const VoicePlan* plan = s.voices[s.voice_order[0]].plan;
  ASSERT_NE(plan, nullptr);
  const std::vector<int> expected = {op::kVoiceNote, op::kAdd, op::kVoiceNote, op::kOnePole,
                                     op::kMul,       op::kAdd, op::kVoiceRoot};
  std::vector<int> recorded;
  for (int k = 0; k < plan->count; ++k) recorded.push_back(plan->steps[k].node->opcode);
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(plan->steps[0].node, plan->steps[2].node);
  EXPECT_EQ(plan->steps[1].run, OpcodeTable[op::kAdd].compute) << "a compute, without the pull";
}

// A node pulls only its inputs that are not constants: a product of a node and a
// constant gets the tick that pulls input 0 alone, one of two constants the tick
// that pulls nothing; a compressor of a signal, its sidechain and four constants
// the one that pulls the first two.
TEST(ConstantPulls, ANodeLeavesItsConstantInputsOut) {
  InitOpcodeTable();
  auto params = [](int opcode) {
    return std::vector<uint16_t>(std::max(OpcodeTable[opcode].param_words, 0), 0);
  };
  TestSong t;
  const Ref noise = t.node(op::kNoise, {t.constant(0.3f), t.constant(0.5f)}, params(op::kNoise));
  const Ref scaled = t.node(op::kMul, {noise, t.constant(0.5f)});
  const Ref fixed = t.node(op::kMul, {t.constant(0.25f), t.constant(0.5f)});
  const Ref both = t.node(op::kAdd, {scaled, fixed});
  const Ref many =
      t.node(op::kCompressor,
             {both, both, t.constant(0.5f), t.constant(0.0f), t.constant(0.1f), t.constant(0.1f)},
             params(op::kCompressor));
  t.master(many);
  test::Rig rig(t.build(64));
  const NodeTick* mul = OpcodeTable[op::kMul].pull_variants;
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(engine().NodeTable[t.word(scaled)]->tick, mul[1]);
  EXPECT_EQ(engine().NodeTable[t.word(fixed)]->tick, mul[0]);
  EXPECT_EQ(engine().NodeTable[t.word(both)]->tick, OpcodeTable[op::kAdd].tick);
  EXPECT_EQ(engine().NodeTable[t.word(many)]->tick, OpcodeTable[op::kCompressor].pull_variants[3]);
}

// A voice's node records come from one block, in build order, each starting a
// cache line; nodes reached twice and loops are built once, global nodes stay
// outside it.
TEST(VoiceArena, AVoiceSubgraphLivesInOneBlock) {
  TestSong t;
  const Ref loop = t.forward();
  const Ref shared = t.node(op::kOnePole, {loop, t.constant(0.5f)}, {}, false);
  const Ref global =
      t.node(op::kLfo, {t.constant(0.1f), t.constant(0.0f), t.constant(0.5f), t.constant(0.5f)},
             std::vector<uint16_t>(OpcodeTable[op::kLfo].param_words, 0));
  t.define(loop, op::kAdd, {shared, global}, {}, false);
  const Ref product = t.node(op::kMul, {shared, loop}, {}, false);
  const Ref root = test::voice_root(t, product, shared, t.constant(1.0f));
  const Ref m = test::manager(t, root);
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_on(0, 1, 62, 100);
  test::Rig rig(t.build(64 * 3));
  rig.render_until(128, [](int64_t) {});
  const VoiceManagerState& s = manager_state(engine().NodeTable[t.word(m)]);
  ASSERT_EQ(s.voice_count, 2);
  for (int p = 0; p < 2; ++p) {
    const Voice& v = s.voices[s.voice_order[p]];
    ASSERT_NE(v.arena, nullptr);
    const auto* first = static_cast<const char*>(v.arena);
    std::vector<const Node*> nodes;
    std::vector<const Node*> todo = {v.root};
    while (!todo.empty()) {
      const Node* n = todo.back();
      todo.pop_back();
      if (n->is_global != 0 || std::find(nodes.begin(), nodes.end(), n) != nodes.end()) continue;
      nodes.push_back(n);
      for (int k = 0; k < n->input_count; ++k) todo.push_back(n->inputs[k]);
    }
    EXPECT_EQ(nodes.size(), 4u) << "root, product, the loop's two nodes";
    for (const Node* n : nodes) {
      const auto* at = reinterpret_cast<const char*>(n);
      EXPECT_EQ(n->in_arena, 1);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % 64, 0u);
      EXPECT_GE(at, first);
      EXPECT_LT(at, first + 64 + 4 * ((sizeof(Node) + 63) / 64 * 64));
    }
  }
  EXPECT_EQ(engine().NodeTable[t.word(global)]->in_arena, 0);
}

}  // namespace
}  // namespace exm
