// Cost of the effect kinds: one node driven by constant inputs, in nanoseconds
// per node per frame (the stamp check and input ticks included); and what a
// voice start costs when its subgraph holds delay lines (a four-second buffer
// each), per note.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"

namespace exm {
namespace {

void per_frame(benchmark::State& state, int64_t frames) {
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Kind(benchmark::State& state, int opcode, std::vector<double> inputs, uint16_t param) {
  test::NodeHarness h;
  std::vector<Node*> in;
  for (double v : inputs) in.push_back(h.source(v));
  Node* node = h.make(opcode, in, {param});
  RenderFpMode mode;
  for (auto _ : state) {
    for (int f = 0; f < 64; ++f) {
      set_sample_stamp(sample_stamp() + 1);
      node->tick(node);
    }
    benchmark::DoNotOptimize(node->out);
  }
  per_frame(state, state.iterations() * 64);
}

BENCHMARK_CAPTURE(BM_Kind, ShaperSoft, op::kShaper, {0.5, 0.6, 0.8}, 0);
BENCHMARK_CAPTURE(BM_Kind, ShaperHard, op::kShaper, {0.5, 0.6, 0.8}, 3);
BENCHMARK_CAPTURE(BM_Kind, ShaperSine, op::kShaper, {0.5, 0.6, 0.8}, 4);
// The detector is above the threshold, so the gain's exp2 runs every frame.
BENCHMARK_CAPTURE(BM_Kind, Compressor, op::kCompressor, {0.5, 0.5, 0.7, -1.0 / 6, 0.01, 0.1}, 0);
BENCHMARK_CAPTURE(BM_Kind, Reverb, op::kReverb, {0.5, 1.0, 0.5, 0.3, 0.5, 0.7}, 0);
BENCHMARK_CAPTURE(BM_Kind, Delay, op::kDelay, {0.5, 0.3}, 2);
BENCHMARK_CAPTURE(BM_Kind, LinearDelay, op::kLinearDelay, {0.5, 0.3}, 2);
BENCHMARK_CAPTURE(BM_Kind, FeedbackDelay, op::kFeedbackDelay, {0.5, 0.3, 0.6, 0.3, 0.5}, 0x82);

// A note in every block: each starts a voice whose subgraph is `delays`
// FeedbackDelays in a row (a buffer of 2.8 MB each) and ends the voice of the
// block before. The time includes the block's 64 frames of that voice.
void BM_NoteStartWithDelays(benchmark::State& state) {
  const int delays = static_cast<int>(state.range(0));
  constexpr int kBlocks = 4000;
  test::TestSong t;
  test::Ref env = t.node(
      op::kEnvelope,
      {t.constant(0.0f), t.constant(0.1f), t.constant(0.5f), t.constant(0.0f), t.constant(1.0f)},
      {}, false);
  test::Ref signal = t.node(op::kVoiceNote, {t.constant(1.0f)}, {}, false);
  for (int k = 0; k < delays; ++k)
    signal =
        t.node(op::kFeedbackDelay,
               {signal, t.constant(0.1f), t.constant(0.5f), t.constant(0.2f), t.constant(0.5f)},
               {2}, false);
  test::Ref body =
      t.node(op::kVoiceRoot, {signal, env, t.node(op::kIsActive, {env}, {}, false)}, {}, false);
  t.instrument(0, t.node(op::kVoiceManager, {body, t.constant(0), t.constant(0), t.constant(0)},
                         {0x7F00, 0}));
  for (int b = 0; b < kBlocks; ++b) {
    t.note_on(0, b, 40 + b % 40, 100);
    t.note_off(0, b, 40 + (b + 39) % 40);
  }
  const Song song = t.build(64 * kBlocks);
  std::vector<float> out(2 * 64);
  StartEngine(engine(), song);
  auto renderer = std::make_unique<Renderer>(engine());
  for (auto _ : state) {
    if (renderer->done()) {
      state.PauseTiming();
      renderer.reset();
      ShutdownEngine(engine());
      StartEngine(engine(), song);
      renderer = std::make_unique<Renderer>(engine());
      state.ResumeTiming();
    }
    renderer->render(out.data(), 1);
  }
  ShutdownEngine(engine());
  state.counters["ns_per_note"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoteStartWithDelays)->Arg(0)->Arg(1)->Arg(4);

}  // namespace
}  // namespace exm
