// Cost of voices: a manager sounding 8, 32 or 64 voices of a small subgraph
// (note value times envelope), in nanoseconds per voice per frame; and the cost
// of starting and ending voices, per note.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/test_song.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::Ref;
using test::TestSong;

constexpr int kBlocks = 40000;  // about a minute; the benchmarks restart the song at its end

// Channel 0's manager plays VoiceRoot(VoiceNote, Envelope, IsActive(Envelope)).
Ref add_tone_manager(TestSong& t, float release) {
  Ref env = t.node(
      op::kEnvelope,
      {t.constant(0.01f), t.constant(0.1f), t.constant(0.5f), t.constant(release), t.constant(1)},
      {}, false);
  Ref body = t.node(op::kVoiceRoot,
                    {t.node(op::kVoiceNote, {t.constant(1)}, {}, false), env,
                     t.node(op::kIsActive, {env}, {}, false)},
                    {}, false);
  Ref m =
      t.node(op::kVoiceManager, {body, t.constant(0), t.constant(0), t.constant(0)}, {0x7F00, 0});
  t.instrument(0, m);
  return m;
}

class SongRun {
 public:
  explicit SongRun(Song song) : song_(std::move(song)) { restart(); }
  ~SongRun() {
    renderer_.reset();
    ShutdownEngine(engine());
  }
  void restart() {
    renderer_.reset();
    StartEngine(engine(), song_);
    renderer_ = std::make_unique<Renderer>(engine());
  }
  // Renders one block, starting the song again (untimed) once it has ended.
  void block(benchmark::State& state) {
    if (renderer_->done()) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
    renderer_->render(out_.data(), 1);
  }

 private:
  Song song_;
  std::unique_ptr<Renderer> renderer_;
  std::vector<float> out_ = std::vector<float>(2 * 64);
};

// `voices` keys held for the whole song, pressed 32 a block (a manager takes
// at most 32 note-ons per control period).
void BM_SoundingVoices(benchmark::State& state) {
  const int voices = static_cast<int>(state.range(0));
  TestSong t;
  Ref m = add_tone_manager(t, 0.1f);
  for (int k = 0; k < voices; ++k) t.note_on(0, k / 32, 32 + k, 100);
  SongRun run(t.build(64 * kBlocks));
  RenderFpMode mode;
  for (int k = 0; k < 16; ++k) run.block(state);  // past the attacks and decays
  if (manager_state(engine().NodeTable[t.word(m)]).voice_count != voices) {
    state.SkipWithError("the voices are not all sounding");
    return;
  }
  for (auto _ : state) run.block(state);
  state.counters["ns_per_voice_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 64 * voices,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SoundingVoices)->Arg(8)->Arg(32)->Arg(64);

// A note in every block: each block starts one voice (its subgraph copy) and
// ends the voice of the block before, whose release takes one sample. The time
// includes the block's 64 frames of that one voice.
void BM_NoteStartAndEnd(benchmark::State& state) {
  TestSong t;
  add_tone_manager(t, 0.0f);
  for (int b = 0; b < kBlocks; ++b) {
    t.note_on(0, b, 40 + b % 40, 100);
    t.note_off(0, b, 40 + (b + 39) % 40);
  }
  SongRun run(t.build(64 * kBlocks));
  RenderFpMode mode;
  for (auto _ : state) run.block(state);
  state.counters["ns_per_note"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoteStartAndEnd);

}  // namespace
}  // namespace exm
