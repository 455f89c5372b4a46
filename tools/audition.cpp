// A take is one version of the song: the render-ahead driver fills a buffer
// from frame 0 on a thread, and once the render is far enough past --from the
// device plays the range out of that buffer while the render goes on. A save in watch mode
// compiles the text; a good song replaces the take, a bad one is reported
// while the old take plays on.
#include "tools/audition.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "platform/file_watch.h"
#include "platform/keys.h"
#include "tools/audio_output.h"
#include "tools/command.h"
#include "tools/song_commands.h"
#include "tools/song_render.h"
#include "tools/time_position.h"

namespace exm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 40;
constexpr int kSettleMs = 60;
constexpr int64_t kRate = 44100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Take {
 public:
  Take(Platform& platform, Song song, FrameRange range, uint16_t muted)
      : platform_(platform),
        song_(std::move(song)),
        range_(range),
        engine_(MakeJobEngine({&song_, range_.to, muted}, &monitor_)),
        buffer_(static_cast<size_t>(RenderBufferFrames(song_, range_.to)) * 2, 0.0f),
        render_(*engine_, buffer_.data(), RenderBufferFrames(song_, range_.to)) {
    started_ = Clock::now();
    render_.run_on_thread(platform_);
  }
  ~Take() { stop(); }

  const FrameRange& range() const { return range_; }
  const float* frames() const { return buffer_.data() + 2 * range_.from; }
  bool rendered() const { return render_.finished(); }
  bool playing() const { return device_ != nullptr; }
  bool played_out() const {
    return device_ != nullptr && device_->frames_played() >= range_.frames();
  }
  int64_t position() const {
    return range_.from + (device_ != nullptr ? device_->frames_played() : 0);
  }

  // True once the render has gone far enough past --from that playback will
  // not overtake it, even if the render runs at half the speed it has shown.
  bool ready() const {
    if (rendered()) return true;
    const int64_t done = render_.rendered();
    if (done < range_.from) return false;
    const double elapsed = std::max(Seconds(Clock::now() - started_), 1e-3);
    const double speed = 0.5 * static_cast<double>(done) / elapsed / kRate;  // real-time factor
    const double margin = 0.25 * kRate;
    const double ahead = static_cast<double>(done - range_.from);
    if (speed >= 1.0) return ahead >= std::min(margin, static_cast<double>(range_.frames()));
    // Slower than real time: start so that the render ends before playback does.
    const double left = static_cast<double>(range_.to - done);
    return left / speed + margin <= static_cast<double>(range_.frames());
  }

  // Opens the device on the range and starts it; false with the reason when
  // there is no device.
  bool play(std::string* reason) {
    device_.reset();
    playback_ = std::make_unique<RenderedPlayback>(render_, range_.from, range_.to);
    device_ = platform_.open_audio(*playback_, reason);
    if (device_ == nullptr) return false;
    device_->start();
    return true;
  }
  void close_device() { device_.reset(); }
  void wait_rendered() { render_.join(); }
  void stop() {
    device_.reset();
    render_.stop();
  }

 private:
  Platform& platform_;
  Song song_;
  FrameRange range_;
  RenderMonitor monitor_;
  std::unique_ptr<SongEngine> engine_;
  std::vector<float> buffer_;
  RenderAhead render_;
  Clock::time_point started_;
  std::unique_ptr<RenderedPlayback> playback_;
  std::unique_ptr<AudioDevice> device_;
};

std::string Channels(uint16_t mask) {
  std::string list;
  for (int ch = 0; ch < 16; ++ch) {
    if (((mask >> ch) & 1) == 0) continue;
    if (!list.empty()) list += ' ';
    list += std::to_string(ch);
  }
  return list;
}

// The range of `song` the options select, or the message why there is none.
std::optional<std::string> RangeOf(const Song& song, const ListenArgs& listen, FrameRange* range) {
  const SongClock clock{song.tempo(), song.samples_per_block(), song.total_samples()};
  return ResolveFrameRange(listen.from, listen.to, clock, range);
}

class Session {
 public:
  Session(Platform& platform, const AuditionOptions& options)
      : platform_(platform), options_(options), terminal_(StdoutIsTerminal()) {}

  int run(const Song& song) {
    FrameRange range;
    if (auto error = RangeOf(song, options_.listen, &range)) {
      std::fprintf(stderr, "exemusic: %s\nTry 'exemusic play --help'.\n", error->c_str());
      return kExitUsage;
    }
    std::unique_ptr<FileWatch> watch;
    if (options_.watch && !start_watching(&watch)) return kExitFailure;
    say(fmt::format(
        "playing {} from {} to {}{}; q or ESC ends\n",
        options_.song_path.value_or("the embedded song"), FormatSongTime(range.from),
        FormatSongTime(range.to),
        options_.listen.muted != 0 ? " (muted: " + Channels(options_.listen.muted) + ")" : ""));
    keys_ = platform_.open_keys();
    take_ = std::make_unique<Take>(platform_, song, range, options_.listen.muted);
    bool device_missing = false;
    // When the save that reloaded the song was seen (a time point and a flag
    // rather than an optional: GCC 12 warns falsely that the optional's value
    // may be used uninitialized).
    Clock::time_point reload_seen{};
    bool reloaded = false;
    for (;;) {
      if (keys_->quit_pressed()) break;
      if (!take_->playing() && !device_missing && !ended_ && take_->ready()) {
        std::string reason;
        if (!take_->play(&reason)) {
          device_missing = true;
          say_error("no audio device (" + reason + "); rendering without playback");
        }
        if (reloaded) {
          say(fmt::format("\rplaying again from {}, {:.2f} s after the save\n",
                          FormatSongTime(take_->range().from),
                          Seconds(Clock::now() - reload_seen)));
          reloaded = false;
        }
      }
      if (take_->played_out() || (device_missing && take_->rendered())) {
        take_->close_device();
        if (!ended_) {
          ended_ = true;
          if (!options_.watch) break;
          say("\rend of the range; save the song to hear it again, q or ESC ends\n");
        }
      }
      show_position();
      if (watch) {
        Clock::time_point saved_at;
        if (watch->wait_for_save(kPollMs, kSettleMs, &saved_at) && reload(watch.get())) {
          reload_seen = saved_at;
          reloaded = true;
          device_missing = false;
          ended_ = false;
        }
      } else {
        platform_.sleep_ms(kPollMs);
      }
    }
    clear_position();
    keys_.reset();
    if (!options_.output_path) {
      take_->stop();
      return kExitOk;
    }
    take_->close_device();
    take_->wait_rendered();
    std::string error;
    if (!WriteAudioOutput(platform_, *options_.output_path, take_->frames(),
                          take_->range().frames(), &error)) {
      return Fail(kExitFailure, "cannot write " + *options_.output_path + ": " + error);
    }
    return kExitOk;
  }

 private:
  bool start_watching(std::unique_ptr<FileWatch>* watch) {
    std::string error;
    *watch = OpenFileWatch(&error);
    if (*watch == nullptr) {
      Fail(kExitFailure, "cannot watch files: " + error);
      return false;
    }
    Song ignored;
    std::vector<std::string> files;
    if (!songcmd::LoadSongOrText(*options_.song_path, &ignored, std::cerr, &files)) return false;
    return watch_files(watch->get(), files);
  }

  bool watch_files(FileWatch* watch, const std::vector<std::string>& files) {
    std::string error;
    if (!watch->watch(files, &error)) {
      Fail(kExitFailure, "cannot watch " + error);
      return false;
    }
    std::string list = files[0];
    if (files.size() > 1) list += fmt::format(" and {} imported files", files.size() - 1);
    say("watching " + list + "\n");
    return true;
  }

  // Compiles the saved song; true when a new take has replaced the old one.
  bool reload(FileWatch* watch) {
    clear_position();
    Song song;
    std::vector<std::string> files;
    if (!songcmd::LoadSongOrText(*options_.song_path, &song, std::cerr, &files)) {
      say_error(*options_.song_path + " has errors; still playing the last good version");
      return false;
    }
    FrameRange range;
    if (auto error = RangeOf(song, options_.listen, &range)) {
      say_error(*error + "; still playing the last good version");
      return false;
    }
    take_->stop();
    take_ = std::make_unique<Take>(platform_, std::move(song), range, options_.listen.muted);
    std::string ignored;
    watch->watch(files, &ignored);
    return true;
  }

  void say(const std::string& text) { platform_.write_out(text); }
  void say_error(const std::string& text) {
    clear_position();
    std::fprintf(stderr, "exemusic: %s\n", text.c_str());
  }
  void show_position() {
    if (!terminal_ || !take_->playing()) return;
    const std::string line = fmt::format("\r{} / {}", FormatSongTime(take_->position()),
                                         FormatSongTime(take_->range().to));
    if (line == shown_) return;
    shown_ = line;
    say(line);
  }
  void clear_position() {
    if (shown_.empty()) return;
    std::string blank(shown_.size() + 2, ' ');
    blank.front() = blank.back() = '\r';
    say(blank);
    shown_.clear();
  }

  Platform& platform_;
  const AuditionOptions& options_;
  bool terminal_;
  bool ended_ = false;
  std::unique_ptr<KeyInput> keys_;
  std::unique_ptr<Take> take_;
  std::string shown_;
};

}  // namespace

int Audition(Platform& platform, const Song& song, const AuditionOptions& options) {
  if (!platform.cpu_has_sse41())
    return Fail(kExitFailure, "rendering needs a processor with SSE4.1");
  Session session(platform, options);
  return session.run(song);
}

}  // namespace exm
