// Cost of the Formula and StepGate kinds, in nanoseconds per node per frame:
// one node with constant inputs ticked frame after frame under the render mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/kind_bench.h"
#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "song_format/formula_code.h"
#include "sources/formula_program.h"
#include "tests/engine/node_harness.h"
#include "voices/voice.h"

namespace exm {
namespace {

// Forwards to the shared loop in kind_bench.h, which ticks the node once per iteration with a
// voice at 440 Hz and 138 beats per minute set as current.
void run(benchmark::State& state, int opcode, std::vector<double> inputs,
         std::vector<uint16_t> params) {
  bench::RunKind(state, opcode, std::move(inputs), std::move(params));
}

// A Formula running `expression`, which must hold `instructions` instructions.
void run_formula(benchmark::State& state, const char* expression, int instructions) {
  std::vector<uint8_t> bytes;
  std::string error;
  // On a compile error the benchmark is skipped with the compiler's message, and no node is built.
  if (!songfmt::CompileFormulaExpression(expression, &bytes, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int count = 0;
  // Counts the compiled instructions: each opcode byte is one instruction, an immediate opcode
  // takes four bytes (itself and three more), and kFormulaEnd stops the walk uncounted, so the
  // empty expression counts 0. The walk relies on the program ending with kFormulaEnd.
  for (size_t k = 0; bytes[k] != kFormulaEnd; k += bytes[k] == kFormulaImmediate ? 4 : 1) ++count;
  // A mismatch skips the benchmark, so its name never reports a program of a different length.
  if (count != instructions) {
    state.SkipWithError(("the program has " + std::to_string(count) + " instructions").c_str());
    return;
  }
  // Pads an odd byte count with a zero so the pairs fill whole words: bytes {a, b, c} become words
  // a | b << 8 and c.
  if (bytes.size() % 2) bytes.push_back(0);
  std::vector<uint16_t> words;
  for (size_t k = 0; k < bytes.size(); k += 2)
    words.push_back(static_cast<uint16_t>(bytes[k] | bytes[k + 1] << 8));
  // The two constant inputs are in0 = 0.3 and in1 = -0.2.
  run(state, op::kFormula, {0.3, -0.2}, words);
}

void BM_FormulaEndOnly(benchmark::State& s) { run_formula(s, "", 0); }
void BM_FormulaCube(benchmark::State& s) { run_formula(s, "out = in0 * in0 * in0", 6); }
void BM_FormulaThirtyInstructions(benchmark::State& s) {
  run_formula(s,
              "v2 = v2 + in0 * 0.25; v3 = sin(tautime * 440); v4 = mix(v3, in1, 0.5);"
              "out = until(2, v4 * exp2(in1 - 1)) + abs(v2 % 1)",
              30);
}

// StepGate inputs: step trigger, step reset, byte reset, random.
std::vector<uint16_t> gate_words(int bytes, int clock) {
  // Word 0 packs the byte count low and the clock high; gate_words(16, 1) gives 0x0110. The other
  // 16 words all hold 0xA5C3.
  std::vector<uint16_t> w(17, 0xA5C3);
  w[0] = static_cast<uint16_t>(bytes | clock << 8);
  return w;
}
void BM_StepGateTriggeredEveryFrame(benchmark::State& s) {
  run(s, op::kStepGate, {1, 0, 0, 0}, gate_words(4, 0));
}
void BM_StepGateClockedRandom(benchmark::State& s) {
  run(s, op::kStepGate, {0, 0, 0, 1}, gate_words(16, 1));
}

BENCHMARK(BM_FormulaEndOnly);
BENCHMARK(BM_FormulaCube);
BENCHMARK(BM_FormulaThirtyInstructions);
BENCHMARK(BM_StepGateTriggeredEveryFrame);
BENCHMARK(BM_StepGateClockedRandom);

}  // namespace
}  // namespace exm
