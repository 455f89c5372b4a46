// The player's phases against the fake platform and engine.
#include "player/player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "platform/whole_buffer_audio.h"
#include "player/wav.h"
#include "tests/player/fake_platform.h"

namespace exm {
namespace {

using testing::FakeEngine;
using testing::FakePlatform;

// One character per poll of the progress loop, from the banner to the line
// end: '#' when that poll drew a mark, '.' when none, the number of marks
// (2-9) when more, '+' for ten or more.
std::string Polls(const FakePlatform& p) {
  std::string polls;
  bool in_loop = false;
  size_t marked = 0;
  for (const std::string& entry : p.log) {
    if (entry.starts_with("out:") && entry.ends_with("PlayPos: ")) {
      in_loop = true;
    } else if (in_loop && entry.starts_with("out:#") &&
               entry.find_first_not_of('#', 4) == std::string::npos) {
      marked += entry.size() - 4;
    } else if (in_loop && entry == "sleep:128") {
      polls += marked == 0   ? '.'
               : marked == 1 ? '#'
               : marked < 10 ? static_cast<char>('0' + marked)
                             : '+';
      marked = 0;
    } else if (in_loop && entry == "out:\n") {
      break;
    }
  }
  return polls;
}

// The log entries after the progress loop's line end.
std::vector<std::string> AfterLineEnd(const FakePlatform& p) {
  auto it = std::find(p.log.begin(), p.log.end(), "out:\n");
  if (it == p.log.end()) return {};
  return {it + 1, p.log.end()};
}

// Checks that `file` is the WAV of the fake engine's first `frames` frames.
void ExpectCompleteWav(const testing::FakeFile& file, int64_t frames) {
  ASSERT_EQ(file.bytes.size(), static_cast<size_t>(44 + 8 * frames));
  const auto header = WavHeader(frames);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.bytes.begin()));
  for (int64_t f : {int64_t{0}, frames / 2, frames - 1}) {
    if (f < 0) continue;
    float lr[2];
    std::memcpy(lr, &file.bytes[44 + 8 * f], 8);
    EXPECT_EQ(lr[0], static_cast<float>(f)) << "frame " << f;
    EXPECT_EQ(lr[1], -static_cast<float>(f) - 0.5f) << "frame " << f;
  }
}

// Checks that `samples` are the fake engine's frames [from, to).
void ExpectFakeFrames(std::span<const float> samples, int64_t from, int64_t to) {
  ASSERT_EQ(samples.size(), static_cast<size_t>(2 * (to - from)));
  for (int64_t f = from; f < to; ++f) {
    ASSERT_EQ(samples[static_cast<size_t>(2 * (f - from))], static_cast<float>(f)) << "frame " << f;
    ASSERT_EQ(samples[static_cast<size_t>(2 * (f - from) + 1)], -static_cast<float>(f) - 0.5f)
        << "frame " << f;
  }
}

class PlayerTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakeEngine engine{&platform};
  PlayerOptions options;

  void SetSong(int64_t total) {
    engine.song.total_samples = total;
    engine.song.buffer_frames = (total + 63) / 64 * 64;
  }
  int Run() { return PlayerMain(platform, engine, options); }
};

TEST_F(PlayerTest, BannerShowsTheSongAndEndsWithPlayPos) {
  EXPECT_EQ(Banner(engine.song, options),
            "exemusic 0.1 - executable music\n"
            "\n"
            "Song   : Quenvale\n"
            "Author : Dravo / Kestrelle\n"
            "Length : 3:59\n"
            "\n"
            "Precalc is 10s. If your CPU is too slow just enjoy the silence at some point :)\n"
            "In any case: wait for the program to finish,you'll get a exemusic.wav file then\n"
            "\n"
            "PlayPos: ");
  SongInfo other{"Short", "Me", 44100 * 61 + 22049, 0};
  options.precalc_ms = 2500;
  options.output_path = "out/x.wav";
  const std::string banner = Banner(other, options);
  EXPECT_NE(banner.find("\nLength : 1:01\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Precalc is 2.5s."), std::string::npos) << banner;
  EXPECT_NE(banner.find("you'll get a x.wav file then"), std::string::npos) << banner;
}

TEST_F(PlayerTest, NormalRunGoesThroughEveryPhaseInOrder) {
  SetSong(7000);
  platform.positions = {0, 3000, 6000, 7000};
  const int code = Run();
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected_start = {
      "audio",       "keys", "out:" + Banner(engine.song, options), "engine", "thread",
      "sleep:10000", "start"};
  ASSERT_GE(platform.log.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(platform.log.begin(), platform.log.begin() + 7),
            expected_start);
  EXPECT_EQ(Polls(platform), ".###");
  EXPECT_EQ(AfterLineEnd(platform), (std::vector<std::string>{"sleep:128", "write:exemusic.wav"}));
  EXPECT_EQ(platform.err(), "");
  EXPECT_EQ(engine.render_calls, 1);
  ExpectFakeFrames(platform.played, 0, 7000);
  EXPECT_FALSE(platform.keys_open) << "the terminal must be restored";
  ExpectCompleteWav(platform.files.at("exemusic.wav"), 7000);
}

TEST_F(PlayerTest, MarksFollowTheDevicePosition) {
  struct Row {
    const char* name;
    int64_t total;  // step = total / 70
    std::vector<int64_t> positions;
    std::vector<int> escape_polls;
    const char* polls;
  };
  const Row rows[] = {
      // step 100: a fixed grid would mark at 200, not at 230.
      {"next mark measured from the last mark",
       7000,
       {0, 60, 120, 200, 230, 330, 7000},
       {},
       "..#.###"},
      {"jump over several steps draws one mark", 7000, {0, 350, 400, 460, 7000}, {}, ".#.##"},
      {"ends on the first poll at the end", 7000, {0, 6999, 7000, 7100}, {}, ".#."},
      {"a position past the end also ends", 7000, {0, 9000, 9500}, {}, ".#"},
      {"ESC ends the loop after its poll", 7000, {0, 100, 200, 300, 400}, {2}, ".##"},
      {"ESC on the first poll", 7000, {0, 500}, {0}, "."},
      {"song shorter than 70 frames", 50, {0, 1, 2, 50}, {}, ".###"},
      {"empty song ends at once", 0, {0}, {}, "."},
  };
  for (const Row& row : rows) {
    FakePlatform p;
    FakeEngine e(&p);
    e.song.total_samples = row.total;
    e.song.buffer_frames = row.total;
    p.positions = row.positions;
    p.escape_polls = row.escape_polls;
    EXPECT_EQ(PlayerMain(p, e, options), 0) << row.name;
    EXPECT_EQ(Polls(p), row.polls) << row.name;
    EXPECT_EQ(p.out().substr(p.out().size() - 1), "\n") << row.name;
    ASSERT_EQ(p.files.count("exemusic.wav"), 1u) << row.name;
    EXPECT_EQ(p.files.at("exemusic.wav").bytes.size(), static_cast<size_t>(44 + 8 * row.total))
        << row.name;
  }
}

TEST_F(PlayerTest, RealTimePlaybackOfTheFullSongDrawsAtMost70Marks) {
  // 128 ms of playback per poll; the song's full length gives 84270452 bytes.
  for (int64_t pos = 0; pos < engine.song.total_samples + 5645; pos += 5645) {
    platform.positions.push_back(pos);
  }
  EXPECT_EQ(Run(), 0);
  const std::string polls = Polls(platform);
  const auto marks = std::count(polls.begin(), polls.end(), '#');
  EXPECT_LE(marks, 70);
  EXPECT_GE(marks, 60);
  EXPECT_EQ(polls.size(), platform.positions.size());
  EXPECT_EQ(platform.files.at("exemusic.wav").bytes.size(), 84270452u);
}

TEST_F(PlayerTest, EscapeEarlyWaitsForTheRenderThenWritesTheWholeFile) {
  SetSong(70000);
  platform.positions = {0, 1000, 2000, 3000};
  platform.escape_polls = {1};
  engine.finish_at_ms = 10000 + 2 * 128 + 1000;  // rendering ends 1 s after ESC
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Polls(platform), ".#");
  const std::vector<std::string> after = AfterLineEnd(platform);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "write:exemusic.wav");
  EXPECT_EQ(std::count(after.begin(), after.end(), "sleep:128"), 8);  // ceil(1000 / 128)
  const testing::FakeFile& file = platform.files.at("exemusic.wav");
  EXPECT_GE(file.written_at_ms, engine.finish_at_ms);
  ExpectCompleteWav(file, 70000);
}

TEST_F(PlayerTest, WithoutADeviceMarksFollowRenderProgress) {
  SetSong(14000);  // buffer 14016 frames
  platform.device_available = false;
  engine.frames_per_ms = 1;  // 128 frames per poll
  engine.finish_at_ms = 14080;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(platform.err(),
            "exemusic: no audio device (No available audio device); rendering without playback\n");
  // The message comes before the banner, so it does not break the progress line.
  EXPECT_EQ(platform.log[1].substr(0, 4), "err:");
  EXPECT_EQ(std::count(platform.log.begin(), platform.log.end(), "sleep:10000"), 0);
  EXPECT_EQ(std::count(platform.log.begin(), platform.log.end(), "start"), 0);
  // Progress 0, 128, 256, ...: the bar fills in proportion (a mark per 200
  // frames), and the loop ends on the first poll at or past the end (14080 ms)
  // with the 70th mark.
  const std::string polls = Polls(platform);
  EXPECT_EQ(polls.size(), 111u);
  EXPECT_EQ(polls.substr(0, 7), "..#.##.");
  const std::string out = platform.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '#'), 70);
  ExpectCompleteWav(platform.files.at("exemusic.wav"), 14000);
}

TEST_F(PlayerTest, AFilledBarReachesSeventyMarksAtTheEnd) {
  struct Row {
    const char* name;
    bool device;
    bool fill_bar;
    std::vector<int64_t> positions;  // device positions; without one, progress
    std::vector<int> escape_polls;
    const char* polls;
    int marks;
  };
  const Row rows[] = {
      // 88200 frames played at 5645 per poll: the player's rule gets 16 marks.
      {"a 2 s song played by the player's rule",
       true,
       false,
       {0, 5645, 11290, 16935, 22580, 28225, 33870, 39515, 45160, 50805, 56450, 62095, 67740, 73385,
        79030, 84675, 90320},
       {},
       ".################",
       16},
      {"the same song played filling the bar",
       true,
       true,
       {0, 5645, 11290, 16935, 22580, 28225, 33870, 39515, 45160, 50805, 56450, 62095, 67740, 73385,
        79030, 84675, 90320},
       {},
       ".4454545454545453",
       70},
      {"rendering that jumps to the end without a device", false, false, {}, {}, ".+", 70},
      {"ESC stops the bar where it is", true, true, {0, 5645, 11290, 16935}, {2}, ".44", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlatform p;
    FakeEngine e(&p);
    e.song.total_samples = 88200;
    e.song.buffer_frames = 88256;
    p.device_available = row.device;
    p.positions = row.positions;
    p.escape_polls = row.escape_polls;
    // Without a device the fake render's progress is read at 0 ms and after
    // each 128 ms poll: 689.1 frames a millisecond puts it at the end on the
    // second poll.
    e.frames_per_ms = row.device ? 0 : 690;
    PlayerOptions o;
    o.fill_bar = row.fill_bar;
    EXPECT_EQ(PlayerMain(p, e, o), 0);
    const std::string polls = Polls(p);
    EXPECT_EQ(polls.substr(0, std::strlen(row.polls)), row.polls);
    const std::string out = p.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '#'), row.marks);
  }
}

TEST_F(PlayerTest, FailedWriteReportsThePathAndExitsWithOne) {
  SetSong(700);
  platform.positions = {700};
  platform.write_error = "Permission denied";
  options.output_path = "/read-only/exemusic.wav";
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(platform.err(), "exemusic: cannot write /read-only/exemusic.wav: Permission denied\n");
  EXPECT_TRUE(platform.files.empty());
}

TEST_F(PlayerTest, PlaybackThatOvertakesTheRenderIsSilentAndMovesOn) {
  SetSong(7000);
  options.precalc_ms = 0;
  engine.frames_per_ms = 10;  // 1280 frames a poll, the song by 700 ms
  platform.positions = {0, 1000, 3000, 7000};
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Polls(platform), ".###") << "the position is the device's, rendered or not";
  // The device asks for [0, 1000) at 128 ms, [1000, 3000) at 256 ms and
  // [3000, 7000) at 384 ms, when the render has reached 1280, 2560 and 3840.
  ASSERT_EQ(platform.played.size(), 2u * 7000);
  const std::span<const float> played(platform.played);
  auto silent = [&](int64_t from, int64_t to) {
    return std::all_of(played.begin() + 2 * from, played.begin() + 2 * to,
                       [](float s) { return s == 0.0f; });
  };
  ExpectFakeFrames(played.subspan(0, 2 * 2560), 0, 2560);
  EXPECT_TRUE(silent(2560, 3000));
  ExpectFakeFrames(played.subspan(2 * 3000, 2 * 840), 3000, 3840);
  EXPECT_TRUE(silent(3840, 7000));
  ExpectCompleteWav(platform.files.at("exemusic.wav"), 7000);
}

// An output that plays one whole buffer by itself, as a wave-output device:
// it keeps the buffer it was handed and reports the positions of a script,
// copying the buffer as it stands whenever it does.
class WholeBufferFake : public WholeBufferOutput {
 public:
  struct Record {
    std::vector<int64_t> positions;  // one a read; the last repeats
    std::string refusal;             // non-empty: play() fails with it
    std::span<const float> frames;
    int plays = 0;
    size_t reads = 0;
    std::vector<float> seen;  // the buffer at the last read
  };
  explicit WholeBufferFake(Record* record) : record_(record) {}
  bool play(std::span<const float> frames, std::string* error) override {
    ++record_->plays;
    record_->frames = frames;
    *error = record_->refusal;
    return record_->refusal.empty();
  }
  int64_t position() const override {
    Record& r = *record_;
    r.seen.assign(r.frames.begin(), r.frames.end());
    return r.positions[std::min(r.reads++, r.positions.size() - 1)];
  }

 private:
  Record* record_;
};

TEST_F(PlayerTest, AWholeBufferDevicePlaysTheRenderBufferInPlace) {
  struct Row {
    const char* name;
    WholeBufferFake::Record record;
    const char* polls;
    int marks;
  };
  Row rows[] = {
      {"its position read back each poll", {{0, 3000, 7000}, ""}, ".##", 2},
      {"a position past the end", {{0, 9000}, ""}, ".#", 1},
      {"a refused buffer counts as played", {{0}, "no device"}, "#", 1},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlatform p;
    FakeEngine e(&p);
    e.song.total_samples = 7000;
    e.song.buffer_frames = 7040;
    e.finish_at_ms = 10000 + 128;  // the render ends after the device's first poll
    p.make_device = [&row](AudioSource& source, std::string* error) {
      return PlayWholeBuffer(source, std::make_unique<WholeBufferFake>(&row.record), error);
    };
    EXPECT_EQ(PlayerMain(p, e, options), 0);
    EXPECT_EQ(row.record.plays, 1);
    EXPECT_EQ(Polls(p), row.polls);
    const std::string out = p.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '#'), row.marks);
    EXPECT_EQ(p.err(), "");
    ExpectCompleteWav(p.files.at("exemusic.wav"), 7000);
    if (!row.record.refusal.empty()) continue;
    // Handed the song's frames of the render buffer once, at the start of
    // playback, it saw them filled in place: the last read, after the render's
    // end, sees every frame.
    ExpectFakeFrames(row.record.seen, 0, 7000);
  }
}

TEST_F(PlayerTest, ASessionRunsWithoutThreadsOnARenderItsCallerPumps) {
  // As a page would run it: no thread and no sleep; before each step the
  // caller renders ten blocks and moves its clock on by the wait asked for.
  struct Row {
    const char* name;
    bool device;
    std::vector<int64_t> positions;
    const char* text;
    int64_t waited_ms;
  };
  const Row rows[] = {
      // 640 frames a step: the bar follows the render, 6.4 marks a step; the
      // step after the line end sees the render complete.
      {"without a device", false, {}, "66767667676\n", 12 * 128},
      // The precalc, the device started, three polls, the line end, and four
      // waits until the eleventh pump completes the render.
      {"with a device", true, {0, 2000, 7000}, ".++\n", 10000 + 8 * 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlatform p;
    FakeEngine e(&p);
    e.song.total_samples = 7000;
    e.song.buffer_frames = 7040;
    p.device_available = row.device;
    p.positions = row.positions;
    std::vector<float> buffer(2 * 7040);
    RenderAhead render(e, buffer.data(), 7040);
    RenderedPlayback playback(render, 0, 7000);
    std::string reason;
    std::unique_ptr<AudioDevice> device = p.open_audio(playback, &reason);
    std::unique_ptr<KeyInput> keys = p.open_keys();
    PlayerOptions o;
    o.fill_bar = true;
    PlayerSession session(e.song, o, render, device.get());
    std::string text;  // marks counted per step as in Polls()
    int64_t now_ms = 0;
    for (int steps = 0; steps < 100; ++steps) {
      render.pump(10);
      const PlayerSession::Step step = session.step(now_ms, *keys);
      if (step.text == "\n") {
        text += step.text;
      } else if (step.wait_ms == kPollMs && !text.ends_with('\n')) {
        const size_t marks = step.text.size();
        text += marks == 0   ? '.'
                : marks == 1 ? '#'
                : marks < 10 ? static_cast<char>('0' + marks)
                             : '+';
      }
      if (step.start_device) device->start();
      if (step.done) break;
      now_ms += step.wait_ms;
    }
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(now_ms, row.waited_ms);
    EXPECT_TRUE(render.finished());
    EXPECT_EQ(e.render_calls, 11) << "one pump a step until the render is complete";
    ExpectFakeFrames(std::span<const float>(buffer).first(2 * 7000), 0, 7000);
  }
}

TEST_F(PlayerTest, WithoutSse41OnlyTheErrorAndThePause) {
  platform.sse41 = false;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(platform.log,
            (std::vector<std::string>{
                "out:Error: No SSE4.1 capable CPU detected. Enjoy the silence.", "sleep:5000"}));
  EXPECT_EQ(engine.info_calls, 0);
  EXPECT_EQ(engine.start_calls, 0);
  EXPECT_EQ(engine.render_calls, 0);
  EXPECT_TRUE(platform.files.empty());
}

}  // namespace
}  // namespace exm
