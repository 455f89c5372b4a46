// A render on several threads gives the bytes of a render on one: the songs of
// the tests, the effects song, a song built to be hard to split, songs that
// the check keeps serial, and the opening of the embedded song.
#include "engine/parallel_render.h"

#include <gtest/gtest.h>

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
std::string Describe(const Song& song, int threads) {
  EngineState state;
  EngineBinding bind(state);
  StartEngine(song);
  const std::string text = ParallelRenderer(threads).describe();
  ShutdownEngine();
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
// thread takes over and rings of a few blocks leave the bytes as they are; the
// renderer accounts for each thread's time.
TEST(ParallelRender, SetsMovingBetweenThreadsSoundTheSame) {
  const Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/parallel.exms");
  const int32_t frames = song.samples_per_block() * 300;
  const std::vector<float> one = test::RenderSong(song, frames, 1);
  for (const int64_t ring : {1, 3, 128}) {
    for (const int threads : {2, 3}) {
      const std::string name = std::to_string(threads) + " threads, ring " + std::to_string(ring);
      EngineState state;
      EngineBinding bind(state);
      StartEngine(song);
      ParallelRenderer renderer(threads);
      renderer.set_schedule({.balance_blocks = 1, .move_every_set = true, .ring_blocks = ring});
      std::vector<float> many(2 * static_cast<size_t>(frames));
      int64_t last = 0;
      EXPECT_TRUE(renderer.render(many.data(), frames, [&](int64_t done) {
        EXPECT_GT(done, last);
        last = done;
        return true;
      }));
      ShutdownEngine();
      EXPECT_EQ(last, frames) << name;
      EXPECT_EQ(test::Fnv1a(one), test::Fnv1a(many)) << name;
      EXPECT_EQ(renderer.reassignments(), frames / song.samples_per_block()) << name;
      ASSERT_EQ(renderer.thread_use().size(), static_cast<size_t>(threads));
      int64_t master = 0;
      for (const ParallelRenderer::ThreadUse& use : renderer.thread_use()) {
        EXPECT_LE(use.busy_ns + use.asleep_ns, use.wall_ns) << name;
        EXPECT_LE(use.master_ns, use.busy_ns) << name;
        master += use.master_ns;
      }
      EXPECT_GT(master, 0) << name;
      EXPECT_EQ(renderer.usage().rfind("thread use: 1: busy ", 0), 0u) << renderer.usage();
      EXPECT_NE(renderer.usage().find("\ntime spent: "), std::string::npos) << renderer.usage();
    }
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
