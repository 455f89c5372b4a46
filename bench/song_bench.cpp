// The embedded song as the workload. Its render: a fixed one-minute prefix and
// the whole song, with the real-time factor on one core. And a table of the
// song's own node kinds: each kind's nodes, as the song sets them (parameters,
// constant inputs, other inputs held at the values they had one minute in),
// ticked once per frame, in nanoseconds per node per frame; next to it how many
// of that kind the song computes per output frame (in the global graph and in
// every voice), and the product, the kind's share of one output frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_threads.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "song/embedded_song.h"
#include "tests/engine/node_harness.h"

namespace exm {
namespace {

constexpr int64_t kPrefixFrames = 60 * 44100 / 64 * 64;  // one minute, whole blocks

// Renders the first `frames` frames of the song (whole blocks).
void render_prefix(int64_t frames, std::vector<float>& out) {
  StartEngine(engine(), EmbeddedSong());
  Renderer renderer(engine());
  out.resize(2 * static_cast<size_t>(engine().SamplesPerBlock));
  for (int64_t f = 0; f < frames && !renderer.done(); f += engine().SamplesPerBlock) {
    renderer.render(out.data(), 1);
  }
}

void real_time_counters(benchmark::State& state, int64_t frames) {
  const double song_seconds = static_cast<double>(frames) / 44100.0;
  state.counters["real_time_factor"] = benchmark::Counter(
      song_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SongPrefix(benchmark::State& state) {
  std::vector<float> out;
  for (auto _ : state) {
    render_prefix(kPrefixFrames, out);
    benchmark::DoNotOptimize(out.data());
  }
  real_time_counters(state, kPrefixFrames);
  ShutdownEngine(engine());
}
BENCHMARK(BM_SongPrefix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SongWhole(benchmark::State& state) {
  const Song& song = EmbeddedSong();
  const int64_t frames = RenderedFrames(song.total_samples(), song.samples_per_block());
  std::vector<float> out(2 * static_cast<size_t>(frames));
  for (auto _ : state) {
    StartEngine(engine(), song);
    Renderer(engine()).render(out.data(), INT64_MAX);
    benchmark::DoNotOptimize(out.data());
  }
  real_time_counters(state, frames);
  ShutdownEngine(engine());
}
BENCHMARK(BM_SongWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The prefix and the whole song on 1 and 2 threads: the same bytes, and the
// song's channel sets decide how much the second thread can take.
void render_on_threads(benchmark::State& state, int64_t frames) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<float> out(2 * static_cast<size_t>(frames));
  for (auto _ : state) {
    StartEngine(engine(), EmbeddedSong());
    Renderer renderer(engine(), threads, BenchThreads());
    renderer.render(out.data(), frames / renderer.block_frames());
    renderer.end_threads();
    benchmark::DoNotOptimize(out.data());
  }
  real_time_counters(state, frames);
  ShutdownEngine(engine());
}

void BM_SongPrefixThreads(benchmark::State& state) { render_on_threads(state, kPrefixFrames); }
BENCHMARK(BM_SongPrefixThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SongWholeThreads(benchmark::State& state) {
  const Song& song = EmbeddedSong();
  render_on_threads(state, RenderedFrames(song.total_samples(), song.samples_per_block()));
}
BENCHMARK(BM_SongWholeThreads)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- The per-kind table ------------------------------------------------------

// Computations per opcode during a counted render. Nodes run two ways: by
// their tick (a pull, a global node a voice reads, a kind that pulls its own
// way), which computes when it finds the node not yet stamped for this frame
// (kinds without a stamp compute on every call); or by their kind's compute,
// called directly from a recorded plan (every node of a voice, most of the
// global graph). The counted render swaps both in the opcode table for
// counting wrappers before the engine starts, so the nodes and plans it
// builds take them; the table is restored after it.
std::array<int64_t, kOpcodeCount> computed{};
std::array<NodeTick, kOpcodeCount> plain_tick{};
std::array<NodeTick, kOpcodeCount> plain_compute{};

template <int Op>
void CountingTick(Node* node) {
  if (node->stamp != sample_stamp()) ++computed[Op];
  plain_tick[Op](node);
}

template <int Op>
void CountingCompute(Node* node) {
  ++computed[Op];
  plain_compute[Op](node);
}

template <size_t... Op>
constexpr std::array<NodeTick, kOpcodeCount> counting_ticks(std::index_sequence<Op...>) {
  return {&CountingTick<Op>...};
}
template <size_t... Op>
constexpr std::array<NodeTick, kOpcodeCount> counting_computes(std::index_sequence<Op...>) {
  return {&CountingCompute<Op>...};
}

// One node of the song as the table rebuilds it: opcode, parameter words and
// the outputs its inputs had.
struct NodeSample {
  int opcode;
  std::vector<uint16_t> params;
  std::vector<StereoValue> inputs;
};

struct KindSamples {
  std::vector<NodeSample> nodes;
  double per_frame = 0;  // computations per output frame in the counted render
};

// Counts the computations of a one-minute render and takes every node the
// engine holds at its end, global and the newest copy of each per-voice word.
std::map<int, KindSamples> sample_song() {
  InitOpcodeTable();
  constexpr auto counting = counting_ticks(std::make_index_sequence<kOpcodeCount>());
  constexpr auto counting_compute = counting_computes(std::make_index_sequence<kOpcodeCount>());
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (op == op::kConstant) continue;  // its tick does nothing
    plain_tick[op] = OpcodeTable[op].tick;
    plain_compute[op] = OpcodeTable[op].compute;
    if (plain_tick[op] != nullptr) OpcodeTable[op].tick = counting[op];
    if (plain_compute[op] != nullptr) OpcodeTable[op].compute = counting_compute[op];
  }
  // Voices frame by frame: a period kernel computes 16 frames of a node in a
  // call the wrappers do not see. The nodes compute as many frames either way.
  SetVoicePeriods(false);
  std::vector<float> out;
  render_prefix(kPrefixFrames, out);
  SetVoicePeriods(true);
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (plain_tick[op] != nullptr) OpcodeTable[op].tick = plain_tick[op];
    if (plain_compute[op] != nullptr) OpcodeTable[op].compute = plain_compute[op];
  }

  std::map<int, KindSamples> kinds;
  for (uint32_t w = 0; w < engine().first_constant_word; ++w) {
    if (!NodeTableEntryLive(w)) continue;
    const Node* node = engine().NodeTable[w];
    // The voice manager is measured by the voice benchmarks; speech needs a
    // speech synthesizer.
    if (node->opcode == op::kVoiceManager || node->opcode == op::kSpeech) continue;
    NodeSample s{node->opcode, {}, {}};
    const int params = OpcodeTable[node->opcode].param_words;
    s.params.assign(node->params, node->params + std::max(params, 0));
    if (params < 0) {
      const int n = OpcodeTable[node->opcode].desc->measure_params(
          {node->params,
           static_cast<size_t>(engine().graph.data() + engine().graph.size() - node->params)});
      s.params.assign(node->params, node->params + std::max(n, 0));
    }
    for (int k = 0; k < node->input_count; ++k) s.inputs.push_back(node->inputs[k]->out);
    kinds[node->opcode].nodes.push_back(std::move(s));
  }
  // The computations per frame in all, and those of kinds the table has no
  // node of (none alive at the end of the minute) or does not measure.
  const auto per_frame = [](int op) {
    return static_cast<double>(computed[op]) / static_cast<double>(kPrefixFrames);
  };
  double total = 0;
  for (int op = 0; op < kOpcodeCount; ++op) {
    total += per_frame(op);
    if (computed[op] != 0 && kinds.count(op) == 0) {
      fmt::print(stderr, "not in the table: {} ({:.2f} per frame)\n", OpcodeTable[op].name,
                 per_frame(op));
    }
  }
  fmt::print(stderr, "computations per output frame: {:.1f}\n", total);
  for (auto& [op, samples] : kinds) samples.per_frame = per_frame(op);
  ShutdownEngine(engine());
  return kinds;
}

void BM_SongKind(benchmark::State& state, const KindSamples& samples) {
  test::NodeHarness h;
  std::vector<Node*> nodes;
  for (const NodeSample& s : samples.nodes) {
    std::vector<Node*> in;
    for (StereoValue v : s.inputs) in.push_back(h.source(v));
    nodes.push_back(h.make(s.opcode, in, s.params));
  }
  RenderFpMode mode;
  for (auto _ : state) {
    for (int f = 0; f < 64; ++f) {
      set_sample_stamp(sample_stamp() + 1);
      for (Node* node : nodes) node->tick(node);
    }
    benchmark::DoNotOptimize(nodes.front()->out);
  }
  const double node_frames =
      static_cast<double>(state.iterations()) * 64 * static_cast<double>(nodes.size());
  state.counters["ns_per_node_frame"] =
      benchmark::Counter(node_frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["nodes_in_song"] = static_cast<double>(nodes.size());
  state.counters["per_frame"] = samples.per_frame;
  // The kind's estimated share of one output frame, in nanoseconds.
  if (samples.per_frame > 0) {
    state.counters["ns_of_frame"] = benchmark::Counter(
        node_frames / samples.per_frame, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

}  // namespace
}  // namespace exm

int main(int argc, char** argv) {
  // The table costs a one-minute render before any benchmark runs: only when
  // the filter may select it.
  bool table = true;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg.starts_with("--benchmark_filter=") && arg.find("Kind") == std::string_view::npos)
      table = false;
  }
  benchmark::Initialize(&argc, argv);
  static const std::map<int, exm::KindSamples> kinds =
      table ? exm::sample_song() : std::map<int, exm::KindSamples>{};
  for (const auto& [op, samples] : kinds) {
    benchmark::RegisterBenchmark((std::string("BM_SongKind/") + exm::OpcodeTable[op].name).c_str(),
                                 exm::BM_SongKind, samples);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
