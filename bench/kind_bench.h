// The common loop of the per-kind benchmarks: one node with constant inputs,
// inside a voice playing 440 Hz at 138 beats per minute, ticked frame after
// frame under the render mode (a ControlTick every 16 frames, as in a song).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "tests/engine/node_harness.h"
#include "voices/voice.h"

namespace exm::bench {

inline void RunKind(benchmark::State& state, int opcode, std::vector<double> inputs,
                    std::vector<uint16_t> params) {
  test::NodeHarness h;
  init_constants();
  engine().SongBpm = StereoValue::both(138.0);
  Voice voice;
  voice.mod_frequency = StereoValue::both(440.0 / 44100.0);
  set_current_voice(&voice);
  std::vector<Node*> sources;
  for (double v : inputs) sources.push_back(h.source(v));
  Node* node = h.make(opcode, sources, std::move(params));
  RenderFpMode mode;
  for (auto _ : state) {
    set_sample_stamp(sample_stamp() + 1);
    node->tick(node);
    benchmark::DoNotOptimize(node->out);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace exm::bench
