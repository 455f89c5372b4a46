// Cost of the oscillators and the noise source, in nanoseconds per node per
// frame: one node with constant inputs ticked frame after frame under the
// render mode (a ControlTick every 16 frames, as in a song).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bench/kind_bench.h"
#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/node_harness.h"
#include "voices/voice.h"

namespace exm {
namespace {

void run(benchmark::State& state, int opcode, std::vector<double> inputs, uint16_t flags) {
  bench::RunKind(state, opcode, std::move(inputs), {flags});
}

// Lfo inputs: rate, phase offset, colour, amount.
void BM_LfoSine(benchmark::State& s) { run(s, op::kLfo, {0.7, 0, 1, 1}, 0x0000); }
void BM_LfoTempoSyncedPulse(benchmark::State& s) { run(s, op::kLfo, {0.5, 0, 0.3, 1}, 0x0A04); }
// UnisonOscillator inputs: frequency, phase offset, colour, transpose, detune, gain.
void BM_UnisonOneTriangle(benchmark::State& s) {
  run(s, op::kUnisonOscillator, {0, 0, 0.5, 0, 0, 1}, 0x0803);
}
void BM_UnisonTwoSines(benchmark::State& s) {
  run(s, op::kUnisonOscillator, {0.02, 0, 1, 0, 0, 1}, 0x0900);
}
void BM_UnisonSevenPulses(benchmark::State& s) {
  run(s, op::kUnisonOscillator, {0, 0, 0.3, 0, 0.2, 1}, 0x1E04);
}
void BM_UnisonSevenSines(benchmark::State& s) {
  run(s, op::kUnisonOscillator, {0, 0, 1, 0, 0.2, 1}, 0x1E00);
}
// Noise inputs: colour, gain.
void BM_NoiseWhite(benchmark::State& s) { run(s, op::kNoise, {0, 1}, 0); }
void BM_NoisePink(benchmark::State& s) { run(s, op::kNoise, {0.5, 1}, 0); }
void BM_NoiseBrown(benchmark::State& s) { run(s, op::kNoise, {1, 1}, 0); }

BENCHMARK(BM_LfoSine);
BENCHMARK(BM_LfoTempoSyncedPulse);
BENCHMARK(BM_UnisonOneTriangle);
BENCHMARK(BM_UnisonTwoSines);
BENCHMARK(BM_UnisonSevenPulses);
BENCHMARK(BM_UnisonSevenSines);
BENCHMARK(BM_NoiseWhite);
BENCHMARK(BM_NoisePink);
BENCHMARK(BM_NoiseBrown);

}  // namespace
}  // namespace exm
