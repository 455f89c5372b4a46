// A render on several threads gives the bytes of a render on one: the songs of
// the tests, the effects song, a song built to be hard to split, songs that
// the check keeps serial, and the opening of the embedded song.
#include "engine/parallel_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/render.h"
#include "tests/support/song_builder.h"

namespace exm {
namespace {

// Renders `frames` frames on 1 thread and on each of `counts` and compares the bytes.
void ExpectSameOnEveryThreadCount(const Song& song, int32_t frames, const std::string& name,
                                  std::initializer_list<int> counts = {2}) {
  const std::vector<float> one = test::RenderSong(song, frames, 1);
  for (int threads : counts) {
    const std::vector<float> many = test::RenderSong(song, frames, threads);
    ASSERT_EQ(one.size(), many.size()) << name;
    EXPECT_EQ(test::Fnv1a(one), test::Fnv1a(many)) << name << " on " << threads << " threads";
  }
}

// What the renderer says of its threads for `song`.
std::string Describe(const Song& song, int threads, StartThread start = test::StdThreads()) {
  EngineState state;
  StartEngine(state, song);
  const std::string text = Renderer(state, threads, std::move(start)).describe();
  ShutdownEngine(state);
  return text;
}

TEST(ParallelRender, SongsOfTheTestsSoundTheSame) {
  for (const char* path : {"tests/songs/workout.exms", "tests/songs/first_melody.exms",
                           "tests/effects/effects_song.exms"}) {
    const Song song = test::CompileSongFile(std::string(EXM_SOURCE_DIR "/") + path);
    ExpectSameOnEveryThreadCount(song, -1, path);
  }
}

TEST(ParallelRender, TheHardSongSoundsTheSameOnTwoAndThreeThreads) {
  const Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/parallel.exms");
  ExpectSameOnEveryThreadCount(song, -1, "parallel.exms", {2, 3});
}

TEST(ParallelRender, TheHardSongRendersInParallel) {
  const Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/parallel.exms");
  const std::string text = Describe(song, 2);
  EXPECT_EQ(text.rfind("threads: 2, channel sets [0 1] [2] [3] [4 5] [6]", 0), 0u) << text;
  EXPECT_NE(text.find("channels 0 and 1 share the ChannelInstruments"), std::string::npos) << text;
  EXPECT_EQ(Describe(song, 1).rfind("threads: 1 (serial: one thread)", 0), 0u);
}

// Sets that move to another thread at every block, blocks that a waiting
// thread takes over, rings of a few blocks and a caller that asks for a few
// blocks at a time leave the bytes as they are; the renderer accounts for each
// thread's time.
TEST(ParallelRender, SetsMovingBetweenThreadsSoundTheSame) {
  Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/parallel.exms");
  const int32_t blocks = 300;
  const int32_t frames = song.samples_per_block() * blocks;
  std::memcpy(&song.events[kEventTotalSamplesOffset], &frames, sizeof frames);
  const std::vector<float> one = test::RenderSong(song, frames, 1);
  const struct {
    int64_t ring;
    int64_t per_call;  // blocks asked for at each render call
  } kCases[] = {{1, 1}, {3, 7}, {3, 1}, {128, 5}, {128, blocks}};
  for (const auto& c : kCases) {
    for (const int threads : {2, 3}) {
      const std::string name = std::to_string(threads) + " threads, ring " +
                               std::to_string(c.ring) + ", " + std::to_string(c.per_call) +
                               " blocks a call";
      EngineState state;
      StartEngine(state, song);
      std::vector<float> many(2 * static_cast<size_t>(frames));
      {
        Renderer renderer(state, threads, test::StdThreads());
        ASSERT_NE(renderer.parallel(), nullptr);
        ParallelRenderer& parallel = *renderer.parallel();
        parallel.set_schedule({.balance_blocks = 1, .move_every_set = true, .ring_blocks = c.ring});
        int64_t done = 0;
        while (!renderer.done()) {
          const int64_t n = renderer.render(many.data() + 2 * done, c.per_call);
          EXPECT_EQ(n, std::min<int64_t>(c.per_call * song.samples_per_block(), frames - done))
              << name;
          done += n;
          ASSERT_EQ(renderer.frames_done(), done) << name;
        }
        EXPECT_EQ(done, frames) << name;
        EXPECT_EQ(test::Fnv1a(one), test::Fnv1a(many)) << name;
        EXPECT_EQ(parallel.reassignments(), blocks) << name;
        ASSERT_EQ(parallel.thread_use().size(), static_cast<size_t>(threads));
        int64_t master = 0;
        for (const ParallelRenderer::ThreadUse& use : parallel.thread_use()) {
          EXPECT_LE(use.busy_ns + use.asleep_ns, use.wall_ns) << name;
          EXPECT_LE(use.master_ns, use.busy_ns) << name;
          master += use.master_ns;
        }
        EXPECT_GT(master, 0) << name;
        EXPECT_EQ(renderer.usage().rfind("thread use: 1: busy ", 0), 0u) << renderer.usage();
        EXPECT_NE(renderer.usage().find("\ntime spent: "), std::string::npos) << renderer.usage();
      }
      ShutdownEngine(state);
    }
  }
}

// Without a way to start threads, or when the platform gives fewer than
// asked for, the render runs on what it has with the same bytes.
TEST(ParallelRender, FewerThreadsThanAskedForSoundTheSame) {
  Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/parallel.exms");
  const int32_t frames = song.samples_per_block() * 200;
  std::memcpy(&song.events[kEventTotalSamplesOffset], &frames, sizeof frames);
  const std::vector<float> one = test::RenderSong(song, frames, 1);
  EXPECT_EQ(Describe(song, 3, {}).rfind("threads: 1 (serial: no threads to start)", 0), 0u);
  int started = 0;
  const StartThread only_one = [&](std::function<void()> body) -> std::function<void()> {
    if (started++ > 0) return {};
    return test::StdThreads()(std::move(body));
  };
  for (const StartThread& start : {StartThread{}, only_one}) {
    started = 0;
    EngineState state;
    StartEngine(state, song);
    std::vector<float> many(2 * static_cast<size_t>(frames));
    {
      Renderer renderer(state, 3, start);
      EXPECT_EQ(renderer.render(many.data(), INT64_MAX), frames);
      if (start) {
        ASSERT_NE(renderer.parallel(), nullptr);
        EXPECT_EQ(renderer.parallel()->thread_use().size(), 2u) << "one helper and the caller";
      }
    }
    ShutdownEngine(state);
    EXPECT_EQ(test::Fnv1a(one), test::Fnv1a(many));
  }
}

// Songs the check keeps on one thread render the same and say why.
TEST(ParallelRender, SerialSongsSayWhy) {
  constexpr const char* kVoices = R"exms(
    instrument hiss {
      env = Envelope(0, 0.2, 0.5, 0.2, 1)
      out = VoiceRoot(Noise(0.5, 0.3), env, IsActive(env))
    }
    length 20000
    pattern p step=1/2 { c4 e4 g4 c5 }
    play 0 p at 0 times=3
    play 1 p at 1 times=3
  )exms";
  const struct {
    const char* graph;
    const char* reason;
  } kSongs[] = {
      {R"exms(channel 0 {
        a = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
          channel 1 {
            b = VoiceManager(hiss, 0, 0, 0)
            ChannelRoot(ChannelInstruments(b), 1)
          }
          root = MasterOut(Add(Sum(ch0, ch1), Noise(0, 0.1)), 1))exms",
       "the master section's Noise at word"},
      {R"exms(channel 0 {
        a = VoiceManager(hiss, 0, 0, 0)
        bus = ChannelInstruments(a)
        ChannelRoot(bus, 1)
      }
          channel 1 {
            b = VoiceManager(hiss, 0, 0, 0)
            ChannelRoot(ChannelInstruments(b), 1)
          }
          root = MasterOut(Sum(ch0, ch1, Controller(bus) channel=0 cc=7), 1))exms",
       "without computing it"},
      {R"exms(channel 0 {
        a = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(Add(ChannelInstruments(a), OnePole(root, 0.5)), 1)
      }
          channel 1 {
            b = VoiceManager(hiss, 0, 0, 0)
            ChannelRoot(ChannelInstruments(b), 1)
          }
          root = MasterOut(Sum(ch0, ch1), 1))exms",
       "channel 0 reads the master output"},
  };
  for (const auto& s : kSongs) {
    const Song song = test::CompileSongText(std::string(kVoices) + s.graph);
    const std::string text = Describe(song, 2);
    EXPECT_EQ(text.rfind("threads: 1 (serial: ", 0), 0u) << text;
    EXPECT_NE(text.find(s.reason), std::string::npos) << text;
    ExpectSameOnEveryThreadCount(song, -1, s.reason);
  }
}

}  // namespace
}  // namespace exm
