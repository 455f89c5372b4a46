// Fakes for the player's tests: a platform whose clock advances only when the
// player sleeps, whose device position and keys follow a script, and whose
// files live in memory; and an engine that renders a known pattern at a set
// pace of that clock. A thread the fake starts is a real one, kept in step with
// the clock: starting it and every sleep return only once it has rendered all
// the clock allows (or ended), so what the player sees is the same every run.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
  // Pulls the frames the position passes over from the source (the frames it
  // supplies are kept in `played`), as a device would have before reporting it.
  std::vector<int> escape_polls;  // escape_pressed() calls (from 0) that see ESC
  std::string write_error;        // non-empty: every write_file fails with it
  // When set, opens the device instead of the scripted one.
  std::function<std::unique_ptr<AudioDevice>(AudioSource&, std::string*)> make_device;

  // Record. `log` holds "out:TEXT", "err:TEXT", "sleep:MS", "thread", "audio",
  // "start", "keys", "write:PATH" in call order.
  std::vector<std::string> log;
  std::map<std::string, FakeFile> files;
  int64_t now_ms = 0;
  AudioSource* device_source = nullptr;
  std::vector<float> played;
  int position_reads = 0;
  bool keys_open = false;

  bool cpu_has_sse41() override { return sse41; }
  void write_out(std::string_view text) override { log.push_back("out:" + std::string(text)); }
  void write_err(std::string_view text) override { log.push_back("err:" + std::string(text)); }
  void sleep_ms(int ms) override {
    log.push_back("sleep:" + std::to_string(ms));
    std::unique_lock lock(mutex_);
    now_ms += ms;
    if (threads_ > 0) clock_moved_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !clock_moved_; });
  }
  std::unique_ptr<Thread> start_thread(std::function<void()> body) override {
    log.push_back("thread");
    std::unique_lock lock(mutex_);
    ++threads_;
    clock_moved_ = true;
    auto thread = std::make_unique<FakeThread>(this, std::move(body));
    changed_.wait(lock, [this] { return !clock_moved_; });
    return thread;
  }
  std::unique_ptr<AudioDevice> open_audio(AudioSource& source, std::string* error) override {
    log.push_back("audio");
    if (!device_available) {
      *error = device_error;
      return nullptr;
    }
    device_source = &source;
    if (make_device) return make_device(source, error);
    return std::make_unique<Device>(this);
  }

  // For a fake thread's body: returns once the clock has reached `ms`, or the
  // thread's owner has stopped waiting for it.
  void wait_for_clock(int64_t ms) {
    std::unique_lock lock(mutex_);
    while (now_ms < ms && !abandoned_) {
      clock_moved_ = false;
      changed_.notify_all();
      changed_.wait(lock, [this] { return clock_moved_ || abandoned_; });
    }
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
  class FakeThread : public Thread {
   public:
    FakeThread(FakePlatform* p, std::function<void()> body)
        : p_(p), thread_([p, body = std::move(body)] {
            body();
            const std::lock_guard lock(p->mutex_);
            --p->threads_;
            p->clock_moved_ = false;
            p->changed_.notify_all();
          }) {}
    ~FakeThread() override {
      {
        const std::lock_guard lock(p_->mutex_);
        p_->abandoned_ = true;
        p_->changed_.notify_all();
      }
      thread_.join();
    }

   private:
    FakePlatform* p_;
    std::thread thread_;
  };

  class Device : public AudioDevice {
   public:
    explicit Device(FakePlatform* p) : p_(p) {}
    void start() override { p_->log.push_back("start"); }
    int64_t frames_played() const override {
      if (p_->positions.empty()) return 0;
      const size_t k = std::min<size_t>(p_->position_reads++, p_->positions.size() - 1);
      const int64_t position = p_->positions[k];
      if (position > pulled_) {
        std::vector<float> frames(static_cast<size_t>(2 * (position - pulled_)));
        const int64_t n = p_->device_source->pull(frames.data(), position - pulled_);
        p_->played.insert(p_->played.end(), frames.begin(), frames.begin() + 2 * n);
        pulled_ = position;
      }
      return position;
    }

   private:
    FakePlatform* p_;
    mutable int64_t pulled_ = 0;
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

  std::mutex mutex_;
  std::condition_variable changed_;
  int threads_ = 0;           // fake threads running
  bool clock_moved_ = false;  // a thread has yet to catch up with the clock
  bool abandoned_ = false;    // a thread's owner waits for it to end
};

// Renders frame f as (f, -f - 0.5) in blocks of 64 frames, each once the
// platform's clock has reached `frames_per_ms` milliseconds a frame of the
// block's end (all at once when 0), the last not before `finish_at_ms`.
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
  void render(float* output, bool, const std::function<bool(int64_t)>& after_block) override {
    ++render_calls;
    while (next_ < song.buffer_frames) {
      const int64_t end = std::min(next_ + 64, song.buffer_frames);
      int64_t due = frames_per_ms > 0 ? (end + frames_per_ms - 1) / frames_per_ms : finish_at_ms;
      if (end == song.buffer_frames) due = std::max(due, finish_at_ms);
      clock_->wait_for_clock(due);
      for (int64_t f = next_; f < end; ++f) {
        output[2 * f] = static_cast<float>(f);
        output[2 * f + 1] = -static_cast<float>(f) - 0.5f;
      }
      next_ = end;
      if (!after_block(end)) return;
    }
  }

 private:
  FakePlatform* clock_;
  int64_t next_ = 0;
};

}  // namespace exm::testing
