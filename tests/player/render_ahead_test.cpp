// The render-ahead driver on the real engine: pumped a few blocks at a time it
// renders the bytes a render on a thread does, and a device pulling any number
// of frames at a time hears the render, or silence where it is not yet.
#include "player/render_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/song_layout.h"
#include "player/engine_song.h"
#include "song/embedded_song.h"
#include "tests/support/render.h"

namespace exm {
namespace {

// The embedded song's first 1.5 seconds, as a song of its own.
const Song& ShortSong() {
  static const Song song = [] {
    Song s = EmbeddedSong();
    const int32_t frames = 66150;
    std::memcpy(&s.events[kEventTotalSamplesOffset], &frames, sizeof frames);
    return s;
  }();
  return song;
}

std::vector<float> Buffer(SongEngine& engine) {
  return std::vector<float>(static_cast<size_t>(2 * engine.info().buffer_frames), 0.0f);
}

TEST(RenderAheadTest, PumpedAndThreadedRendersAreTheSameBytes) {
  const std::vector<float> expected = test::RenderSong(ShortSong());
  auto platform = MakeSystemPlatform();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    auto engine = MakeEngineSong(ShortSong, threads);
    std::vector<float> out = Buffer(*engine);
    RenderAhead render(*engine, out.data(), engine->info().buffer_frames);
    render.run_on_thread(*platform);
    render.join();
    EXPECT_TRUE(render.finished());
    EXPECT_EQ(render.rendered(), engine->info().buffer_frames);
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
  }
  for (int blocks : {1, 5}) {
    SCOPED_TRACE(blocks);
    // The engine may render on three threads, but a pumped render is
    // resumable: it renders on the caller's.
    auto engine = MakeEngineSong(ShortSong, 3);
    std::vector<float> out = Buffer(*engine);
    RenderAhead render(*engine, out.data(), engine->info().buffer_frames);
    int pumps = 0;
    int64_t last = 0;
    while (!render.pump(blocks)) {
      ++pumps;
      EXPECT_EQ(render.rendered(), last + 64 * blocks) << "after pump " << pumps;
      last = render.rendered();
    }
    EXPECT_EQ(pumps, (engine->info().buffer_frames / 64 - 1) / blocks);
    EXPECT_TRUE(render.pump(blocks)) << "a finished render stays finished";
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
  }
}

TEST(RenderAheadTest, AStoppedRenderIsNotFinished) {
  auto engine = MakeEngineSong(ShortSong, 1);
  std::vector<float> out = Buffer(*engine);
  RenderAhead render(*engine, out.data(), engine->info().buffer_frames);
  ASSERT_FALSE(render.pump(2));
  render.stop();
  EXPECT_FALSE(render.pump(2));
  EXPECT_EQ(render.rendered(), 128);
  EXPECT_FALSE(render.finished());
}

TEST(RenderAheadTest, PlaybackPullsAnyCountAndHearsSilenceAheadOfTheRender) {
  const std::vector<float> expected = test::RenderSong(ShortSong());
  auto engine = MakeEngineSong(ShortSong, 1);
  std::vector<float> out = Buffer(*engine);
  RenderAhead render(*engine, out.data(), engine->info().buffer_frames);
  const int64_t from = 1000, to = 66150;
  RenderedPlayback playback(render, from, to);
  EXPECT_EQ(playback.whole_buffer().data(), out.data() + 2 * from);
  EXPECT_EQ(playback.whole_buffer().size(), static_cast<size_t>(2 * (to - from)));

  std::vector<float> heard;
  std::vector<float> chunk;
  auto pull = [&](int64_t frames) {
    chunk.assign(static_cast<size_t>(2 * frames), 1.0f);
    const int64_t n = playback.pull(chunk.data(), frames);
    heard.insert(heard.end(), chunk.begin(), chunk.end());
    return n;
  };
  // Before the render: silence, and the position moves on.
  EXPECT_EQ(pull(700), 700);
  render.pump(40);  // 2560 frames: [1700, 2560) are ready, the rest of 2048 is not
  EXPECT_EQ(pull(2048), 2048);
  while (!render.pump(100)) {
  }
  // Counts that vary from call to call, up to and past the range's end.
  int64_t left = to - from - 2748;
  for (int64_t n = 1; left > 0; n = n * 3 % 4099 + 1) {
    const int64_t got = pull(n);
    EXPECT_EQ(got, std::min(n, left));
    left -= got;
  }
  const size_t played = static_cast<size_t>(2 * (to - from));
  const size_t surplus = heard.size() - played;  // the last pull asked for more than was left
  EXPECT_EQ(pull(512), 0) << "past the end";
  ASSERT_EQ(heard.size(), played + surplus + 2 * 512);
  auto silent = [&](size_t a, size_t b) {
    return std::all_of(heard.begin() + a, heard.begin() + b, [](float s) { return s == 0.0f; });
  };
  EXPECT_TRUE(silent(0, 2 * 700));
  EXPECT_TRUE(std::equal(heard.begin() + 2 * 700, heard.begin() + 2 * (2560 - from),
                         expected.begin() + 2 * 1700));
  EXPECT_TRUE(silent(2 * (2560 - from), 2 * 2748));
  EXPECT_TRUE(std::equal(heard.begin() + 2 * 2748, heard.begin() + played,
                         expected.begin() + 2 * (from + 2748)));
  EXPECT_TRUE(silent(played, heard.size()));
}

}  // namespace
}  // namespace exm
