// The operating-system services the player needs, behind a narrow interface so
// that the player's logic runs the same against the real system and against
// the fakes of its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace exm {

// What an audio device plays: interleaved float32 stereo frames at 44100 Hz,
// from the first on, pulled by the device as it needs them.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills `frames` frames at `out` with the source's next frames, and with
  // silence past its end; returns how many came from the source. The count
  // varies from call to call. Called on the device's own thread, never twice
  // at once.
  virtual int64_t pull(float* out, int64_t frames) = 0;
  // The source's frames as one buffer that stays where it is and is filled in
  // place, silent until filled, for a device that plays a whole buffer by
  // itself instead of pulling; empty when the source has none.
  virtual std::span<const float> whole_buffer() const { return {}; }
};

// An open output device playing an AudioSource. Destroying the device stops
// playback; the source must outlive it.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Starts playback; until then the device is open but silent.
  virtual void start() = 0;
  // Frames of the source the device has played so far (never more than the
  // source holds).
  virtual int64_t frames_played() const = 0;
};

// The keyboard while the player runs. Destroying it restores the terminal.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // True when ESC was pressed since the last call.
  virtual bool escape_pressed() = 0;
  // True when ESC, q or Q was pressed since the last call (for the listening
  // modes of play, where q ends as well).
  virtual bool quit_pressed() { return escape_pressed(); }
};

// A started thread; destroying the handle waits for the thread to end.
class Thread {
 public:
  virtual ~Thread() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool cpu_has_sse41() = 0;
  // Raw bytes to standard output / standard error, unbuffered and untranslated.
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  virtual void sleep_ms(int ms) = 0;
  // Runs `body` on a new thread with a stack large enough for deep recursion.
  virtual std::unique_ptr<Thread> start_thread(std::function<void()> body) = 0;
  // Opens the audio device on `source`, paused. On failure returns null and
  // sets `error` to the reason.
  virtual std::unique_ptr<AudioDevice> open_audio(AudioSource& source, std::string* error) = 0;
  virtual std::unique_ptr<KeyInput> open_keys() = 0;
  // Writes `pieces` one after another as the file `path`. An existing file is
  // replaced only once the new content is complete. On failure returns false
  // and sets `error` to the system's reason.
  virtual bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                          std::string* error) = 0;
};

// The real operating system: SDL2 audio, the terminal, POSIX threads and files.
// With `text_to_stderr`, write_out goes to standard error, leaving standard
// output to a file written there ("-o -").
std::unique_ptr<Platform> MakeSystemPlatform(bool text_to_stderr = false);

}  // namespace exm
