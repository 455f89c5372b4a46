// Cost of the filter kinds in nanoseconds per node per frame: one node ticked
// frame after frame under the render mode, its signal input changing every
// frame and its coefficients recomputed on every sixteenth (the ControlTicks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/node_harness.h"

namespace exm {
namespace {

void BM_Filter(benchmark::State& state, int opcode, std::vector<double> controls, uint16_t word) {
  test::NodeHarness h;
  std::vector<Node*> inputs = {h.source(0.0)};
  for (double c : controls) inputs.push_back(h.source(c));
  Node* node = h.make(opcode, inputs, {word});
  // A fixed pseudo-random signal, 1024 frames long.
  std::vector<StereoValue> signal(1024);
  uint32_t s = 1;
  for (StereoValue& v : signal) {
    s = s * 1664525u + 1013904223u;
    v = StereoValue::pair(static_cast<int32_t>(s) * 0x1p-31, static_cast<int32_t>(~s) * 0x1p-31);
  }
  RenderFpMode mode;
  uint32_t frame = 0;
  for (auto _ : state) {
    inputs[0]->out = signal[frame++ & 1023];
    set_sample_stamp(sample_stamp() + 1);
    node->tick(node);
    benchmark::DoNotOptimize(node->out);
  }
  state.SetItemsProcessed(state.iterations());
}

// Cutoff 0.6 (about 1.4 kHz), resonance 0.1, gain 0 dB unless the row says.
BENCHMARK_CAPTURE(BM_Filter, biquad_lowpass, op::kBiquad, {0.6, 0.1, 0.75}, 0x000);
BENCHMARK_CAPTURE(BM_Filter, biquad_peak, op::kBiquad, {0.6, 0.1, 0.8}, 0x006);
BENCHMARK_CAPTURE(BM_Filter, biquad_four_sections, op::kBiquad, {0.6, 0.1, 0.75}, 0x200);
BENCHMARK_CAPTURE(BM_Filter, biquad_twelve_sections, op::kBiquad, {0.6, 0.1, 0.75}, 0x600);
BENCHMARK_CAPTURE(BM_Filter, svf_lowpass, op::kStateVariableFilter, {0.6, 0.3}, 0x001);
BENCHMARK_CAPTURE(BM_Filter, svf_peak_two_stages, op::kStateVariableFilter, {0.6, 0.3}, 0x109);
BENCHMARK_CAPTURE(BM_Filter, svf_four_stages, op::kStateVariableFilter, {0.6, 0.3}, 0x201);
BENCHMARK_CAPTURE(BM_Filter, svf_eight_stages, op::kStateVariableFilter, {0.6, 0.3}, 0x401);
BENCHMARK_CAPTURE(BM_Filter, formant, op::kFormantFilter, {1.0}, 10);
BENCHMARK_CAPTURE(BM_Filter, three_band_eq, op::kThreeBandEq, {0.7, 0.75, 0.8}, 0);

// A formant node's first evaluation builds all 125 resonators into a block of
// its own: the cost it adds to a voice start, with the block's release.
void BM_FormantFirstEvaluation(benchmark::State& state) {
  test::NodeHarness h;
  Node* node = h.make(op::kFormantFilter, {h.source(0.5), h.source(1.0)}, {10});
  RenderFpMode mode;
  for (auto _ : state) {
    node->aux = StereoValue();  // not built
    set_sample_stamp(sample_stamp() + 1);
    node->tick(node);
    benchmark::DoNotOptimize(node->out);
    DeferFree(node->state);
    FlushDeferredFrees();
  }
}
BENCHMARK(BM_FormantFirstEvaluation);

}  // namespace
}  // namespace exm
