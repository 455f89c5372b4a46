// The player: processor check, banner, engine start, render thread, precalc
// wait, playback with the "#" progress bar, ESC, the wait for the render
// thread and the WAV file. Written against Platform and SongEngine so that the
// same code runs on the real system and on the fakes of the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace exm {

// What the player shows of a song and how large a buffer it renders into.
struct SongInfo {
  std::string title;
  std::string author;
  int64_t total_samples = 0;  // frames played and written
  int64_t buffer_frames = 0;  // frames the render fills (whole blocks, >= total_samples)
};

// The engine as the player uses it.
class SongEngine {
 public:
  virtual ~SongEngine() = default;
  virtual SongInfo info() = 0;
  // Builds the engine from the song, on the calling thread.
  virtual void start() = 0;
  // The render thread's body: renders the whole song into `output`
  // (buffer_frames frames, zero-filled), then reports finished().
  virtual void render(float* output) = 0;
  // True once render() has stored its last frame; a caller that sees true also
  // sees every frame.
  virtual bool finished() = 0;
  // Frames render() has completed so far.
  virtual int64_t progress_frames() = 0;
};

struct PlayerOptions {
  std::string output_path = "exemusic.wav";
  int precalc_ms = 10000;
  // How the marks follow playback. Off: at most one mark a poll, each when
  // playback has gone a 70th of the song past the position of the previous
  // one (a short song gets fewer marks than polls would allow). On: a bar of
  // 70 marks filled in proportion, several marks in a poll where needed, full
  // at the end. Without a device the bar always fills this way.
  bool fill_bar = false;
};

inline constexpr std::string_view kNoSse41Text =
    "Error: No SSE4.1 capable CPU detected. Enjoy the silence.";
inline constexpr int kNoSse41PauseMs = 5000;
inline constexpr int kPollMs = 128;
inline constexpr int kProgressMarks = 70;

// The banner: ten lines, the last being "PlayPos: " without a line feed.
std::string Banner(const SongInfo& song, const PlayerOptions& options);

// Runs the whole player and returns the process exit code: 0, or 1 when the
// WAV file could not be written.
int PlayerMain(Platform& platform, SongEngine& engine, const PlayerOptions& options);

}  // namespace exm
