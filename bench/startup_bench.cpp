// Start-up of the embedded song as `exemusic render --frames 64` does it, in
// process: the engine started with the system's General MIDI bank (its waves
// converted on first need) or without a bank, and the engine started and its
// first block rendered on 1 and 2 threads. For comparison, the bank loaded the
// way start-up once did: every wave the song names resampled at once; and each
// wave's resampling, in the order the song first plays them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_threads.h"
#include "engine/engine.h"
#include "engine/sample_bank.h"
#include "platform/sound_bank.h"
#include "song/embedded_song.h"

namespace exm {
namespace {

constexpr const char* kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

bool UseBank(benchmark::State& state, bool bank) {
  if (bank && !std::filesystem::exists(kBank)) {
    state.SkipWithError("the sound bank is not installed");
    return false;
  }
  SampleSources sources;
  if (bank) sources.load_bank = MakeBankLoader(std::nullopt);
  SetSampleSources(std::move(sources));
  return true;
}

// StartEngine alone; the shutdown (which waits for a wave being converted
// ahead) is not timed.
void BM_StartEngine(benchmark::State& state) {
  if (!UseBank(state, state.range(0) != 0)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(StartEngine(engine(), EmbeddedSong()));
    state.PauseTiming();
    ShutdownEngine(engine());
    state.ResumeTiming();
  }
  SetSampleSources({});
}
BENCHMARK(BM_StartEngine)
    ->ArgName("bank")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Started, planned and the first block rendered: what stands between the
// command and its first frames.
void BM_FirstBlock(benchmark::State& state) {
  if (!UseBank(state, true)) return;
  const int threads = static_cast<int>(state.range(0));
  std::vector<float> out(2 * 64);
  for (auto _ : state) {
    StartEngine(engine(), EmbeddedSong());
    auto renderer = std::make_unique<Renderer>(engine(), threads, BenchThreads());
    renderer->render(out.data(), 1);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    renderer.reset();
    ShutdownEngine(engine());
    state.ResumeTiming();
  }
  SetSampleSources({});
}
BENCHMARK(BM_FirstBlock)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The song's waves read and resampled at once, as start-up did before they
// were converted on first need; and read without resampling, as it does now.
void BM_ReadBank(benchmark::State& state) {
  if (!std::filesystem::exists(kBank)) {
    state.SkipWithError("the sound bank is not installed");
    return;
  }
  const WaveSet wanted = WavesNamedBy(EmbeddedSong());
  const auto waves = state.range(0) != 0 ? SoundFontWaves::kConverted : SoundFontWaves::kSamples;
  for (auto _ : state) {
    BankContents contents;
    benchmark::DoNotOptimize(LoadSoundBankFile(kBank, &contents, &wanted, waves));
  }
}
BENCHMARK(BM_ReadBank)
    ->ArgName("resampled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One wave of the song resampled, as the thread converting ahead (or a render
// thread) does it: the waves in the order the song first plays them.
void BM_ConvertWave(benchmark::State& state) {
  if (!std::filesystem::exists(kBank)) {
    state.SkipWithError("the sound bank is not installed");
    return;
  }
  const WaveSet wanted = WavesNamedBy(EmbeddedSong());
  BankContents contents;
  std::shared_ptr<const BankFile> file;
  LoadSoundBankFile(kBank, &contents, &wanted, SoundFontWaves::kSamples, &file);
  const BankWave& wave = contents.waves.at(static_cast<size_t>(state.range(0)));
  std::string error;
  for (auto _ : state) {
    std::vector<uint8_t> samples(2 * wave.sample_count);
    file->read_at(wave.sample_offset, samples, &error);
    benchmark::DoNotOptimize(ConvertSoundFontWave(samples, wave.original_rate, &error));
  }
  state.SetLabel(wave.name);
}
// Registered from main: the order needs the started engine.
void RegisterConvertWave() {
  SetSampleSources({});
  StartEngine(engine(), EmbeddedSong());
  const std::vector<int> order = WavesInOrderOfNeed(engine());
  ShutdownEngine(engine());
  auto* b = benchmark::RegisterBenchmark("BM_ConvertWave", BM_ConvertWave);
  b->ArgName("wave")->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int k : order) b->Arg(k);
}

}  // namespace
}  // namespace exm

int main(int argc, char** argv) {
  exm::RegisterConvertWave();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
