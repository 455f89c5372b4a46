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

// One mark per `step` frames of progress, measured from the position at which
// the previous mark was drawn; at most one mark per poll.
class ProgressMarks {
 public:
  explicit ProgressMarks(int64_t total) : step_(std::max<int64_t>(total / kProgressMarks, 1)) {}
  bool update(int64_t position) {
    if (position - last_ < step_) return false;
    last_ = position;
    return true;
  }

 private:
  int64_t step_;
  int64_t last_ = 0;
};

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

int PlayerMain(Platform& platform, SongEngine& engine, const PlayerOptions& options) {
  if (!platform.cpu_has_sse41()) {
    platform.write_out(kNoSse41Text);
    platform.sleep_ms(kNoSse41PauseMs);
    return 0;
  }

  const SongInfo song = engine.info();
  const int64_t total = std::max<int64_t>(song.total_samples, 0);
  // Playback that overtakes the render plays silence, so the buffer starts at
  // zero; calloc takes a buffer this large as fresh pages from the system, which
  // are zero already, instead of clearing it all before the first frame.
  const size_t samples = static_cast<size_t>(std::max(song.buffer_frames, total)) * 2;
  const std::unique_ptr<float[], void (*)(void*)> buffer(
      static_cast<float*>(std::calloc(std::max<size_t>(samples, 1), sizeof(float))), std::free);
  if (buffer == nullptr) std::abort();

  // Opened before the banner so that a missing device is reported on a line of
  // its own; it stays paused until the precalc time has passed.
  std::string no_device_reason;
  std::unique_ptr<AudioDevice> device = platform.open_audio(buffer.get(), total, &no_device_reason);
  if (!device) {
    platform.write_err("exemusic: no audio device (" + no_device_reason +
                       "); rendering without playback\n");
  }
  std::unique_ptr<KeyInput> keys = platform.open_keys();

  platform.write_out(Banner(song, options));
  engine.start();
  std::unique_ptr<Thread> render_thread =
      platform.start_thread([&engine, &buffer] { engine.render(buffer.get()); });

  // Without a device there is nothing for rendering to stay ahead of.
  if (device) {
    platform.sleep_ms(options.precalc_ms);
    device->start();
  }

  ProgressMarks marks(total);
  const bool fill_bar = options.fill_bar || !device;
  int64_t drawn = 0;
  for (;;) {
    const int64_t position =
        device ? device->frames_played() : std::min(engine.progress_frames(), total);
    if (fill_bar) {
      const int64_t due = position >= total
                              ? kProgressMarks
                              : std::max<int64_t>(position, 0) * kProgressMarks / total;
      if (due > drawn) platform.write_out(std::string(static_cast<size_t>(due - drawn), '#'));
      drawn = std::max(drawn, due);
    } else if (marks.update(position)) {
      platform.write_out("#");
    }
    platform.sleep_ms(kPollMs);
    if (position >= total || keys->escape_pressed()) break;
  }
  platform.write_out("\n");

  do {
    platform.sleep_ms(kPollMs);
  } while (!engine.finished());
  keys.reset();

  std::string error;
  if (!WriteWavFile(platform, options.output_path, buffer.get(), total, &error)) {
    platform.write_err("exemusic: cannot write " + options.output_path + ": " + error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace exm
