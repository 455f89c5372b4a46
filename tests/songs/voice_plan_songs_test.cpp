// Every song of the tests renders the same with voices and the global graph run
// from their recorded evaluation order as with every node pulled by recursion
// from the root, and with voices and the global graph run a control period at
// a time as frame by frame (with the kernels of each instruction set; the
// global graph by period also with voices frame by frame): the root's output,
// both lanes as doubles, bit for bit on every frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/graph_period.h"
#include "engine/simd.h"
#include "song_format/compiler.h"
#include "voices/voice.h"

namespace exm {
namespace {

Song compile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  songfmt::CompileOptions options;
  options.file = path;
  const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  EXPECT_TRUE(result.ok) << path;
  EXPECT_FALSE(songfmt::ValidateCompiled(result, options).has_value()) << path;
  return result.song;
}

struct Run {
  std::vector<StereoValue> root_out;
  int64_t planned_voice_frames = 0;    // voice frames that ran from a plan
  uint64_t period_voice_frames = 0;    // voice frames that ran a control period at a time
  uint64_t split_voice_frames = 0;     // of those, frames of voices whose draws ran frame by frame
  uint64_t stepped_graph_periods = 0;  // control periods of the global graph run a step at a time
};

// kGraphByPeriod: voices frame by frame, the global graph by period.
enum class Order { kPulled, kPlanned, kByPeriod, kGraphByPeriod };

// The root's output on every frame of the first `frames` frames (whole blocks).
Run render(const Song& song, int64_t frames, Order order) {
  const bool plans = order != Order::kPulled;
  SetVoicePlans(plans);
  SetGraphPlans(plans);
  SetGraphPeriods(order == Order::kByPeriod || order == Order::kGraphByPeriod);
  SetVoicePeriods(order != Order::kGraphByPeriod);
  StartEngine(engine(), song);
  Run run;
  {
    Renderer renderer(engine());
    // Reading the root alone leaves voices free to run by period.
    renderer.set_frame_observer(
        [&](int64_t) { run.root_out.push_back(engine().NodeTable[0]->out); },
        order == Order::kByPeriod || order == Order::kGraphByPeriod);
    std::vector<float> block(2 * static_cast<size_t>(engine().SamplesPerBlock));
    for (int64_t f = 0; f < frames && !renderer.done(); f += engine().SamplesPerBlock) {
      renderer.render(block.data(), 1);
      for (uint32_t w = 0; w < engine().first_constant_word; ++w) {
        if (!NodeTableEntryLive(w) || engine().NodeTable[w]->opcode != op::kVoiceManager) continue;
        const VoiceManagerState& s = manager_state(engine().NodeTable[w]);
        for (int p = 0; p < s.voice_count; ++p) {
          if (s.voices[s.voice_order[p]].plan != nullptr) run.planned_voice_frames += 64;
        }
      }
    }
  }
  run.period_voice_frames = engine().lane.voice_frames_by_period;
  run.split_voice_frames = engine().lane.voice_frames_split;
  run.stepped_graph_periods = engine().lane.graph_periods_stepped;
  ShutdownEngine(engine());
  SetVoicePlans(true);
  SetGraphPlans(true);
  SetGraphPeriods(true);
  SetVoicePeriods(true);
  return run;
}

void expect_same_frames(const std::string& what, const Run& a, const Run& b) {
  ASSERT_EQ(a.root_out.size(), b.root_out.size()) << what;
  for (size_t f = 0; f < a.root_out.size(); ++f) {
    ASSERT_TRUE(std::memcmp(&a.root_out[f], &b.root_out[f], sizeof(StereoValue)) == 0)
        << what << ": frame " << f << " differs";
  }
}

// `split`: the song's noise voices must split (their steps no draw reaches
// running by period).
void expect_same_with_plans(const std::string& path, int64_t frames, bool split = false) {
  const Song song = compile(path);
  const Run pulled = render(song, frames, Order::kPulled);
  const Run planned = render(song, frames, Order::kPlanned);
  EXPECT_EQ(pulled.planned_voice_frames, 0);
  EXPECT_GT(planned.planned_voice_frames, 0) << path << ": no voice ran from a plan";
  EXPECT_EQ(planned.period_voice_frames, 0u) << path;
  EXPECT_EQ(planned.stepped_graph_periods, 0u) << path;
  expect_same_frames(path + ", planned", pulled, planned);
  const Run graph_by_period = render(song, frames, Order::kGraphByPeriod);
  EXPECT_GT(graph_by_period.stepped_graph_periods, 0u) << path << ": no period a step at a time";
  EXPECT_EQ(graph_by_period.period_voice_frames, 0u) << path;
  expect_same_frames(path + ", the global graph by control period", planned, graph_by_period);
  // By control period with the kernels of every instruction set this machine has.
  const SimdPath best = ActiveSimdPath();
  for (SimdPath simd : {SimdPath::kSse41, SimdPath::kAvx2, SimdPath::kAvx512}) {
    if (!SetSimdPath(simd)) {
      std::printf("%s: this machine or build lacks %s; not compared\n", path.c_str(),
                  SimdPathName(simd));
      continue;
    }
    const Run by_period = render(song, frames, Order::kByPeriod);
    const std::string what = path + ", by control period, " + SimdPathName(simd);
    EXPECT_GT(by_period.period_voice_frames, 0u) << what << ": no voice ran by control period";
    EXPECT_GT(by_period.stepped_graph_periods, 0u) << what << ": no period a step at a time";
    if (split) {
      EXPECT_GT(by_period.split_voice_frames, 0u) << what << ": no voice split";
    }
    expect_same_frames(what, planned, by_period);
  }
  ASSERT_TRUE(SetSimdPath(best));
}

constexpr int64_t kWhole = INT64_MAX;

TEST(VoicePlanSongs, WorkoutSong) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/songs/workout.exms", kWhole);
}
TEST(VoicePlanSongs, EffectsSong) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/effects/effects_song.exms", kWhole);
}
TEST(VoicePlanSongs, FirstVoices) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/voices/first_voices.exms", kWhole);
}
TEST(VoicePlanSongs, DelayVoices) {
  expect_same_with_plans(EXM_SOURCE_DIR "/bench/delay_voices.exms", kWhole);
}
// The manager's pull stops on a frame within a control period.
TEST(VoicePlanSongs, QuietChannel) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/songs/quiet_channel.exms", kWhole);
}
// Each waveform, its inputs moving on every frame.
TEST(VoicePlanSongs, EveryWave) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/songs/every_wave.exms", kWhole);
}
// Voices side by side through filters of every stage count and mode.
TEST(VoicePlanSongs, FilterVoices) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/songs/filter_voices.exms", kWhole);
}
// Voices that draw noise on every frame, split, beside other draws.
TEST(VoicePlanSongs, NoiseVoices) {
  expect_same_with_plans(EXM_SOURCE_DIR "/tests/songs/noise_voices.exms", kWhole, true);
}
// Quenvale's first half minute.
TEST(VoicePlanSongs, QuenvaleOpening) {
  expect_same_with_plans(EXM_SOURCE_DIR "/song/quenvale.exms", 30 * 44100);
}

}  // namespace
}  // namespace exm
