// The song compiler on large imports: a MIDI file of N notes of one key that
// all sound at once (each note-off ends the oldest), and a pattern repeated N
// times. Both should grow linearly with N; the fitted complexity says so.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "song_format/compiler.h"

namespace exm::songfmt {
namespace {

std::vector<uint8_t> OverlappingNotes(int notes) {
  std::vector<uint8_t> track = {0x00, 0x90, 60, 100};
  for (int k = 1; k < notes; ++k) track.insert(track.end(), {0, 60, 100});
  for (int k = 0; k < notes; ++k) track.insert(track.end(), {1, 60, 0});
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  static constexpr char kHeader[] = "MThd\0\0\0\6\0\0\0\1\0\x60MTrk";
  std::vector<uint8_t> file(kHeader, kHeader + sizeof kHeader - 1);
  for (int shift = 24; shift >= 0; shift -= 8)
    file.push_back(static_cast<uint8_t>(track.size() >> shift));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

void BM_MidiOverlappingNotesOfOneKey(benchmark::State& state) {
  const std::vector<uint8_t> midi = OverlappingNotes(static_cast<int>(state.range(0)));
  CompileOptions options;
  options.midi_files = {"in.mid"};
  options.read_file = [&midi](const std::string&, std::vector<uint8_t>* bytes, std::string*) {
    *bytes = midi;
    return true;
  };
  for (auto _ : state) {
    const CompileResult result = CompileSongSource("", options);
    if (!result.ok) state.SkipWithError("the import failed");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MidiOverlappingNotesOfOneKey)
    ->RangeMultiplier(2)
    ->Range(4096, 65535)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_PatternRepeated(benchmark::State& state) {
  const std::string text =
      "pattern p { c4 d4 e4 f4 }\nplay 0 p at 0 times=" + std::to_string(state.range(0)) + "\n";
  for (auto _ : state) {
    const CompileResult result = CompileSongSource(text, {});
    if (!result.ok) state.SkipWithError("the pattern failed");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PatternRepeated)
    ->RangeMultiplier(2)
    ->Range(1024, 8192)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace exm::songfmt

BENCHMARK_MAIN();
