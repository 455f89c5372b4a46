// Fakes for the player's tests: a platform whose clock advances only when the
// player sleeps, whose threads run at once, whose device position and keys
// follow a script, and whose files live in memory; and an engine that renders
// a known pattern and finishes at a set time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "player/player.h"

namespace exm::testing {

struct FakeFile {
  std::vector<uint8_t> bytes;
  int64_t written_at_ms = 0;
};

class FakePlatform : public Platform {
 public:
  // Script.
  bool sse41 = true;
  bool device_available = true;
  std::string device_error = "No available audio device";
  std::vector<int64_t> positions;  // per frames_played() call; the last repeats
  std::vector<int> escape_polls;   // escape_pressed() calls (from 0) that see ESC
  std::string write_error;         // non-empty: every write_file fails with it

  // Record. `log` holds "out:TEXT", "err:TEXT", "sleep:MS", "thread", "audio",
  // "start", "keys", "write:PATH" in call order.
  std::vector<std::string> log;
  std::map<std::string, FakeFile> files;
  int64_t now_ms = 0;
  const float* device_frames = nullptr;
  int64_t device_frame_count = -1;
  int position_reads = 0;
  bool keys_open = false;

  bool cpu_has_sse41() override { return sse41; }
  void write_out(std::string_view text) override { log.push_back("out:" + std::string(text)); }
  void write_err(std::string_view text) override { log.push_back("err:" + std::string(text)); }
  void sleep_ms(int ms) override {
    log.push_back("sleep:" + std::to_string(ms));
    now_ms += ms;
  }
  std::unique_ptr<Thread> start_thread(std::function<void()> body) override {
    log.push_back("thread");
    body();
    return std::make_unique<Thread>();
  }
  std::unique_ptr<AudioDevice> open_audio(const float* frames, int64_t frame_count,
                                          std::string* error) override {
    log.push_back("audio");
    if (!device_available) {
      *error = device_error;
      return nullptr;
    }
    device_frames = frames;
    device_frame_count = frame_count;
    return std::make_unique<Device>(this);
  }
  std::unique_ptr<KeyInput> open_keys() override {
    log.push_back("keys");
    keys_open = true;
    return std::make_unique<Keys>(this);
  }
  bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                  std::string* error) override {
    log.push_back("write:" + path);
    if (!write_error.empty()) {
      *error = write_error;
      return false;
    }
    FakeFile file;
    for (auto piece : pieces) file.bytes.insert(file.bytes.end(), piece.begin(), piece.end());
    file.written_at_ms = now_ms;
    files[path] = std::move(file);
    return true;
  }

  // Everything written to standard output / standard error, in order.
  std::string out() const { return Joined("out:"); }
  std::string err() const { return Joined("err:"); }

 private:
  class Device : public AudioDevice {
   public:
    explicit Device(FakePlatform* p) : p_(p) {}
    void start() override { p_->log.push_back("start"); }
    int64_t frames_played() const override {
      if (p_->positions.empty()) return 0;
      const size_t k = std::min<size_t>(p_->position_reads++, p_->positions.size() - 1);
      return p_->positions[k];
    }

   private:
    FakePlatform* p_;
  };

  class Keys : public KeyInput {
   public:
    explicit Keys(FakePlatform* p) : p_(p) {}
    ~Keys() override { p_->keys_open = false; }
    bool escape_pressed() override {
      const int poll = polls_++;
      return std::find(p_->escape_polls.begin(), p_->escape_polls.end(), poll) !=
             p_->escape_polls.end();
    }

   private:
    FakePlatform* p_;
    int polls_ = 0;
  };

  std::string Joined(std::string_view prefix) const {
    std::string text;
    for (const std::string& entry : log) {
      if (entry.starts_with(prefix)) text += entry.substr(prefix.size());
    }
    return text;
  }
};

// Renders frame f as (f, -f - 0.5) and reports finished from `finish_at_ms` of
// the platform's clock on; progress grows by `frames_per_ms` of that clock.
class FakeEngine : public SongEngine {
 public:
  explicit FakeEngine(FakePlatform* clock) : clock_(clock) {}

  SongInfo song{"Quenvale", "Dravo / Kestrelle", 10533801, 10533824};
  int64_t finish_at_ms = 0;
  int64_t frames_per_ms = 0;
  int start_calls = 0;
  int render_calls = 0;
  int info_calls = 0;

  SongInfo info() override {
    ++info_calls;
    return song;
  }
  void start() override {
    clock_->log.push_back("engine");
    ++start_calls;
  }
  void render(float* output) override {
    ++render_calls;
    for (int64_t f = 0; f < song.buffer_frames; ++f) {
      output[2 * f] = static_cast<float>(f);
      output[2 * f + 1] = -static_cast<float>(f) - 0.5f;
    }
  }
  bool finished() override { return clock_->now_ms >= finish_at_ms; }
  int64_t progress_frames() override {
    return std::min(song.buffer_frames, clock_->now_ms * frames_per_ms);
  }

 private:
  FakePlatform* clock_;
};

}  // namespace exm::testing
