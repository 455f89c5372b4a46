// The player: processor check, banner, engine start, render thread, precalc
// wait, playback with the "#" progress bar, ESC, the wait for the render
// thread and the WAV file. Written against Platform and SongEngine so that the
// same code runs on the real system and on the fakes of the tests. The phases
// from the precalc wait on are a session its caller steps, so that a loop that
// sleeps (PlayerMain) and one that is called back (a browser's page) share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "player/render_ahead.h"

namespace exm {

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

// The one line that says the song renders without playback, before the banner.
std::string NoDeviceNotice(std::string_view reason);

// The player's phases once the render has begun: the precalc wait, the device
// started, the progress marks, ESC, the line end and the wait for the render
// to complete. Its caller steps it, does what the step says, and waits as long
// as the step says before the next.
class PlayerSession {
 public:
  // Plays with `device` (null without one) while `render` renders.
  PlayerSession(const SongInfo& song, const PlayerOptions& options, const RenderAhead& render,
                AudioDevice* device);

  struct Step {
    std::string text;           // for standard output: marks, the line end
    bool start_device = false;  // start the device now, then step again at once
    int wait_ms = 0;            // then wait this long before the next step
    bool done = false;          // the progress bar has ended and the render is complete
  };
  // Advances the session at `now_ms`, milliseconds of the caller's clock since
  // the first step. The keys and the device position are read only when the
  // phase looks at them, once a poll, as the player always has: ESC after each
  // 128 ms wait, the position before it.
  Step step(int64_t now_ms, KeyInput& keys);

 private:
  enum class Phase { kPrecalc, kPlaying, kWaitingForRender, kDone };
  int64_t position() const;

  const SongInfo& song_;
  const PlayerOptions& options_;
  const RenderAhead& render_;
  AudioDevice* device_;
  int64_t total_;
  bool fill_bar_;
  Phase phase_ = Phase::kPrecalc;
  bool began_ = false;
  int64_t began_ms_ = 0;
  bool polled_ = false;       // a poll has drawn its marks and waited
  bool reached_end_ = false;  // the last poll's position was at the end
  int64_t step_frames_;       // one mark per this much playback (the player's rule)
  int64_t last_mark_ = 0;     // position at the last mark (the player's rule)
  int64_t drawn_ = 0;         // marks drawn (the filled bar)
};

// Runs the whole player and returns the process exit code: 0, or 1 when the
// WAV file could not be written.
int PlayerMain(Platform& platform, SongEngine& engine, const PlayerOptions& options);

}  // namespace exm
