// Whole-song rendering in nanoseconds per frame: the workout test song (voices,
// arpeggio, glide, glue nodes) and the math kernels on their own.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "song_format/compiler.h"

namespace exm {
namespace {

// Reads the workout song from the source tree and compiles it.
Song workout() {
  std::ifstream in(EXM_SOURCE_DIR "/tests/songs/workout.exms");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  songfmt::CompileOptions options;
  options.file = "workout.exms";
  songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  // Aborts when compiling fails or ValidateCompiled returns a true value, so no timing is taken on
  // a broken song.
  if (!result.ok || songfmt::ValidateCompiled(result, options)) std::abort();
  return result.song;
}

void BM_RenderWorkout(benchmark::State& state) {
  const Song song = workout();
  const int64_t frames = RenderedFrames(song.total_samples(), song.samples_per_block());
  // Two floats per rendered frame, so the whole song fits in one call.
  std::vector<float> out(2 * static_cast<size_t>(frames));
  for (auto _ : state) {
    // Each iteration restarts the engine, and INT64_MAX blocks render until the song is done, so
    // every pass covers the song from its start.
    StartEngine(engine(), song);
    Renderer(engine()).render(out.data(), INT64_MAX);
    benchmark::DoNotOptimize(out.data());
  }
  // An inverted rate of frames times iterations gives the time per rendered frame.
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ShutdownEngine(engine());
}
BENCHMARK(BM_RenderWorkout)->Unit(benchmark::kMillisecond);

template <StereoValue (*Kernel)(StereoValue)>
void BM_Kernel(benchmark::State& state) {
  RenderFpMode mode;
  StereoValue x = StereoValue::pair(0.3, -0.7);
  const StereoValue step = StereoValue::both(1e-3);
  // Each iteration moves both channels of x on by 1e-3, so the kernel sees a new argument every
  // call, and DoNotOptimize keeps the call from being dropped.
  for (auto _ : state) {
    benchmark::DoNotOptimize(Kernel(x));
    x = x + step;
  }
}
BENCHMARK(BM_Kernel<fast_sin>);
BENCHMARK(BM_Kernel<fast_exp2>);
BENCHMARK(BM_Kernel<fast_log2>);

}  // namespace
}  // namespace exm
