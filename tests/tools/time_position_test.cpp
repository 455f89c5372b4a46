/*
 * Checks how option text for a time, given as seconds, minutes:seconds or bar:N, becomes a frame
 * number through ParseTimePosition, and how ResolveFrameRange turns an optional start and end into
 * a range checked against a SongClock of tempo, block size and song length. Seconds round to the
 * nearest frame, and bars, four beats each at these tempos, round to the nearest whole block. On
 * any error the output frame stays untouched and the message starts with the option's name.
 */
#include "tools/time_position.h"

#include <gtest/gtest.h>

namespace exm {
namespace {

// Five minutes at 120 beats per minute in blocks of 64: a bar is two seconds,
// 88200 frames, which is 1378.125 blocks.
const SongClock kClock = {120.0f, 64, 300 * 44100};

// 83.5 s · 44100 = 3682350 frames; 0.0000114 s is 0.50274 frames and rounds up to 1. A one-digit
// seconds field is accepted: 1:5 is 65 s, 2866500 frames.
TEST(TimePositionTest, ReadsSecondsMinutesAndBars) {
  struct Row {
    const char* text;
    int64_t frame;
  } rows[] = {
      {"0", 0},
      {"83.5", 3682350},
      {"1.5", 66150},
      {"0.00001", 0},    // 0.441 frames rounds down
      {"0.0000114", 1},  // 0.50274 frames rounds up
      {"2.000000001", 88200},
      {"1:23.5", 3682350},
      {"0:05", 220500},
      {"1:5", 2866500},
      {"4:59.99", 13229559},  // 299.99 s = 13229559 frames exactly
      {"bar:1", 0},
      {"bar:2", 88192},   // 1378.125 blocks round to 1378
      {"bar:3", 176384},  // 2756.25 blocks round to 2756
      {"bar:4", 264576},  // 4134.375 blocks round to 4134
  };
  for (const Row& row : rows) {
    // The -1 start shows whether the parser wrote the frame at all.
    int64_t frame = -1;
    const auto error = ParseTimePosition("--from", row.text, kClock, &frame);
    EXPECT_FALSE(error) << row.text << ": " << error.value_or("");
    EXPECT_EQ(frame, row.frame) << row.text;
  }
}

// At 138 beats per minute bar 3 begins after 8 beats, 480/138 s: 153391.30 frames, 2396.74 blocks
// of 64, rounded to 2397 blocks, which is 153408 frames.
TEST(TimePositionTest, BarsFollowTheTempoAndTheBlockRoundingOfNotes) {
  // At 138 beats per minute bar 3 lies at 153391.30 frames, 2396.74 blocks of 64.
  const SongClock clock = {138.0f, 64, 300 * 44100};
  int64_t frame = -1;
  ASSERT_FALSE(ParseTimePosition("--from", "bar:3", clock, &frame));
  EXPECT_EQ(frame, 2397 * 64);
  const SongClock blocks_of_16 = {138.0f, 16, 300 * 44100};
  ASSERT_FALSE(ParseTimePosition("--from", "bar:3", blocks_of_16, &frame));
  EXPECT_EQ(frame, 9587 * 16);  // 9586.96 blocks of 16
  // A song file may hold a tempo near zero: bar 2 lies past the end of any song
  // and past the range of a frame number.
  const SongClock crawling = {1e-30f, 64, 300 * 44100};
  FrameRange range;
  // The whole range is resolved here, so the error must name the option and the tempo instead of
  // overflowing.
  const auto error = ResolveFrameRange(std::string("bar:2"), std::nullopt, crawling, &range);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "--from bar:2 lies beyond any song's end at 1e-30 beats per minute");
}

// Each rejected text is given as --to; the seconds field must be two digits below 60, and
// exponents, bare dots and overlong numbers are refused.
TEST(TimePositionTest, RejectsWhatIsNotATime) {
  struct Row {
    const char* text;
    const char* message;
  } rows[] = {
      {"-3", "--to cannot be negative, got '-3'"},
      {"-0:01", "--to cannot be negative"},
      {"abc", "--to needs a time such as 83.5 (seconds), 1:23.5 (minutes:seconds) or bar:33"},
      {"", "--to needs a time"},
      {"1.", "--to needs a time"},
      {".5", "--to needs a time"},
      {"1e3", "--to needs a time"},
      {"1:60", "--to needs a time"},
      {"1:123", "--to needs a time"},
      {"1:2:3", "--to needs a time"},
      {"1:", "--to needs a time"},
      {"bar:0", "--to: bars count from 1"},
      {"bar:", "--to needs a bar number from 1"},
      {"bar:2.5", "--to needs a bar number from 1"},
      {"10000000000", "--to needs a time"},
  };
  for (const Row& row : rows) {
    int64_t frame = -1;
    const auto error = ParseTimePosition("--to", row.text, kClock, &frame);
    ASSERT_TRUE(error) << row.text;
    EXPECT_EQ(error->rfind(row.message, 0), 0u) << row.text << ": " << *error;
    // On every error the output frame must still hold its starting value.
    EXPECT_EQ(frame, -1) << row.text;
  }
}

// The range is half-open: `from` must lie before the song's end, while `to` may equal it (0:10 is
// 441000). Bar 6 rounds to 6891 blocks, 441024 frames, just past the end, and is shown as 0:10.00.
TEST(TimePositionTest, RangesStayInsideTheSong) {
  const SongClock clock = {120.0f, 64, 441000};  // 10 s
  struct Row {
    const char* name;
    std::optional<std::string> from, to;
    int64_t first, end;  // expected range, when `error` is empty
    const char* error;
  } rows[] = {
      {"whole song", {}, {}, 0, 441000, ""},
      {"from only", "2.5", {}, 110250, 441000, ""},
      {"to only", {}, "bar:3", 0, 176384, ""},
      {"to the very end", "9", "0:10", 396900, 441000, ""},
      {"from past the end",
       "11",
       {},
       0,
       0,
       "--from 11 (0:11.00) is at or past the song's end at 0:10.00"},
      {"from at the end", "10", {}, 0, 0, "--from 10 (0:10.00) is at or past the song's end"},
      {"to past the end", {}, "bar:6", 0, 0, "--to bar:6 (0:10.00) is past the song's end"},
      // Bar 999999999 at 120 beats per minute: 88199999823616 frames.
      {"far bar",
       "bar:999999999",
       {},
       0,
       0,
       "--from bar:999999999 (33333333:16.00) is at or past the song's end at 0:10.00"},
      {"far time",
       {},
       "999999999:59.999",
       0,
       0,
       "--to 999999999:59.999 (1000000000:00.00) is past the song's end"},
      {"to before from", "5", "4", 0, 0, "--to 4 (0:04.00) must come after --from 0:05.00"},
      {"empty range", "5", "5", 0, 0, "--to 5 (0:05.00) must come after --from 0:05.00"},
      {"garbage", "x", {}, 0, 0, "--from needs a time"},
  };
  for (const Row& row : rows) {
    FrameRange range;
    const auto error = ResolveFrameRange(row.from, row.to, clock, &range);
    // An empty expected error marks a row that must succeed; only then is the range compared.
    if (*row.error == '\0') {
      EXPECT_FALSE(error) << row.name << ": " << error.value_or("");
      EXPECT_EQ(range.from, row.first) << row.name;
      EXPECT_EQ(range.to, row.end) << row.name;
    } else {
      ASSERT_TRUE(error) << row.name;
      EXPECT_EQ(error->rfind(row.error, 0), 0u) << row.name << ": " << *error;
    }
  }
}

}  // namespace
}  // namespace exm
