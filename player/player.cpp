#include "player/player.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/wav.h"

namespace exm {
namespace {

// "m:ss" of a frame count at 44100 Hz, rounded to the nearest second
// (3:58.86 shows as 3:59).
std::string SongLength(int64_t frames) {
  const int64_t seconds = (std::max<int64_t>(frames, 0) + 22050) / 44100;
  const int64_t s = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Banner(const SongInfo& song, const PlayerOptions& options) {
  return "exemusic 0.1 - executable music\n"
         "\n"
         "Song   : " +
         song.title +
         "\n"
         "Author : " +
         song.author +
         "\n"
         "Length : " +
         SongLength(song.total_samples) +
         "\n"
         "\n"
         "Precalc is " +
         Seconds(options.precalc_ms) +
         ". If your CPU is too slow just enjoy the silence at some point :)\n"
         "In any case: wait for the program to finish,you'll get a " +
         FileName(options.output_path) +
         " file then\n"
         "\n"
         "PlayPos: ";
}

std::string NoDeviceNotice(std::string_view reason) {
  return "exemusic: no audio device (" + std::string(reason) + "); rendering without playback\n";
}

PlayerSession::PlayerSession(const SongInfo& song, const PlayerOptions& options,
                             const RenderAhead& render, AudioDevice* device)
    : song_(song),
      options_(options),
      render_(render),
      device_(device),
      total_(std::max<int64_t>(song.total_samples, 0)),
      // Without a device the bar follows the render, and fills.
      fill_bar_(options.fill_bar || device == nullptr),
      step_frames_(std::max<int64_t>(total_ / kProgressMarks, 1)) {}

int64_t PlayerSession::position() const {
  return device_ != nullptr ? device_->frames_played() : std::min(render_.rendered(), total_);
}

PlayerSession::Step PlayerSession::step(int64_t now_ms, KeyInput& keys) {
  Step step;
  if (!began_) {
    began_ = true;
    began_ms_ = now_ms;
  }
  switch (phase_) {
    case Phase::kPrecalc: {
      // Without a device there is nothing for rendering to stay ahead of.
      if (device_ == nullptr) {
        phase_ = Phase::kPlaying;
        return this->step(now_ms, keys);
      }
      const int64_t waited = now_ms - began_ms_;
      if (waited < options_.precalc_ms) {
        step.wait_ms = static_cast<int>(options_.precalc_ms - waited);
        return step;
      }
      phase_ = Phase::kPlaying;
      step.start_device = true;
      return step;
    }
    case Phase::kPlaying: {
      if (polled_ && (reached_end_ || keys.escape_pressed())) {
        phase_ = Phase::kWaitingForRender;
        step.text.push_back('\n');
        step.wait_ms = kPollMs;
        return step;
      }
      const int64_t at = position();
      if (fill_bar_) {
        // Marks in proportion, several in one poll where needed, all 70 at the end.
        const int64_t due =
            at >= total_ ? kProgressMarks : std::max<int64_t>(at, 0) * kProgressMarks / total_;
        if (due > drawn_) step.text.assign(static_cast<size_t>(due - drawn_), '#');
        drawn_ = std::max(drawn_, due);
      } else if (at - last_mark_ >= step_frames_) {
        // One mark per 70th of the song, measured from where the previous mark
        // was drawn; at most one a poll.
        last_mark_ = at;
        step.text.push_back('#');
      }
      polled_ = true;
      reached_end_ = at >= total_;
      step.wait_ms = kPollMs;
      return step;
    }
    case Phase::kWaitingForRender:
      if (render_.finished()) {
        phase_ = Phase::kDone;
        step.done = true;
      } else {
        step.wait_ms = kPollMs;
      }
      return step;
    case Phase::kDone:
      step.done = true;
      return step;
  }
  return step;
}

int PlayerMain(Platform& platform, SongEngine& engine, const PlayerOptions& options) {
  if (!platform.cpu_has_sse41()) {
    platform.write_out(kNoSse41Text);
    platform.sleep_ms(kNoSse41PauseMs);
    return 0;
  }

  const SongInfo song = engine.info();
  const int64_t total = std::max<int64_t>(song.total_samples, 0);
  const int64_t buffer_frames = std::max(song.buffer_frames, total);
  // The buffer starts at zero, as a device that plays it in place hears
  // silence where it overtakes the render; calloc takes a buffer this large as
  // fresh pages from the system, which are zero already, instead of clearing
  // it all before the first frame.
  const std::unique_ptr<float[], void (*)(void*)> buffer(
      static_cast<float*>(
          std::calloc(std::max<size_t>(static_cast<size_t>(buffer_frames) * 2, 1), sizeof(float))),
      std::free);
  if (buffer == nullptr) std::abort();
  RenderAhead render(engine, buffer.get(), buffer_frames);
  RenderedPlayback playback(render, 0, total);

  // Opened before the banner so that a missing device is reported on a line of
  // its own; it stays paused until the precalc time has passed.
  std::string no_device_reason;
  std::unique_ptr<AudioDevice> device = platform.open_audio(playback, &no_device_reason);
  if (!device) platform.write_err(NoDeviceNotice(no_device_reason));
  std::unique_ptr<KeyInput> keys = platform.open_keys();

  platform.write_out(Banner(song, options));
  render.start_engine();
  render.run_on_thread(platform);

  // The player's clock is the time it has waited.
  PlayerSession session(song, options, render, device.get());
  for (int64_t now_ms = 0;;) {
    const PlayerSession::Step step = session.step(now_ms, *keys);
    if (!step.text.empty()) platform.write_out(step.text);
    if (step.start_device) device->start();
    if (step.done) break;
    if (step.wait_ms > 0) {
      platform.sleep_ms(step.wait_ms);
      now_ms += step.wait_ms;
    }
  }
  keys.reset();
  render.join();

  std::string error;
  if (!WriteWavFile(platform, options.output_path, buffer.get(), total, &error)) {
    platform.write_err("exemusic: cannot write " + options.output_path + ": " + error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace exm
