// Positions in a song as an author writes them on the command line: seconds
// ("83.5"), minutes and seconds ("1:23.5") or a bar of the song's tempo in 4/4
// ("bar:33", bar 1 at frame 0). No engine code, so the tests use it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exm {

// What a position is measured against.
struct SongClock {
  float tempo = 120.0f;            // beats per minute
  int32_t samples_per_block = 64;  // bars start where notes on their downbeat start
  int64_t total_frames = 0;        // the song's length
};

// The frame of `text` (44100 frames per second, rounded to the nearest frame).
// A bar starts at the render block in which a note on its first beat starts:
// the bar's exact frame rounded to the nearest block, as the song compiler
// places notes. Returns an error message (naming `option`) or nullopt.
std::optional<std::string> ParseTimePosition(std::string_view option, std::string_view text,
                                             const SongClock& clock, int64_t* frame);

// The range [from, to) of a song that --from and --to select (either may be
// missing). Positions past the end and empty ranges are errors.
struct FrameRange {
  int64_t from = 0;
  int64_t to = 0;
  int64_t frames() const { return to - from; }
};
std::optional<std::string> ResolveFrameRange(const std::optional<std::string>& from_text,
                                             const std::optional<std::string>& to_text,
                                             const SongClock& clock, FrameRange* range);

// "m:ss.cc" of a frame count, rounded to the nearest hundredth, for messages
// ("3:58.86").
std::string FormatSongTime(int64_t frames);

}  // namespace exm
