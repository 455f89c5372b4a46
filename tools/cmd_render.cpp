// exemusic render [SONG.exm] -o OUT.wav: renders from frame 0, without
// playback or waits, and writes the player's WAV format.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "player/wav.h"
#include "tools/command.h"

namespace exm {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A percentage on one terminal line, redrawn when it changes.
class ProgressLine {
 public:
  ProgressLine(int64_t total, bool shown) : total_(total), shown_(shown && total > 0) {}
  void update(int64_t done) {
    if (!shown_) return;
    const int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == percent_) return;
    percent_ = percent;
    std::fprintf(stderr, "\rrendering: %3d%%", percent);
  }
  void clear() {
    if (shown_ && percent_ >= 0) std::fputs("\r               \r", stderr);
  }

 private:
  int64_t total_;
  bool shown_;
  int percent_ = -1;
};

}  // namespace

int RenderCommand(std::span<const std::string_view> args) {
  RenderArgs render;
  if (auto done = ParseCommandArgs("render", kRenderUsage, ParseRenderArgs, args, &render)) {
    return *done;
  }
  Song storage;
  const Song* song = nullptr;
  if (!LoadSong(render.song_path, &storage, &song)) return kExitUsage;
  const int64_t total = song->total_samples();
  const int64_t frames = render.frames.value_or(total);
  if (frames > total) {
    return UsageError("render", "--frames " + std::to_string(frames) + " is more than the song's " +
                                    std::to_string(total) + " frames");
  }
  auto platform = MakeSystemPlatform();
  if (!platform->cpu_has_sse41()) {
    return Fail(kExitFailure, "rendering needs a processor with SSE4.1");
  }

  const int64_t block = song->samples_per_block();
  const int64_t blocks = (frames + block - 1) / block;
  std::vector<float> buffer(static_cast<size_t>(blocks * block) * 2);
  double startup_seconds = 0;
  double render_seconds = 0;
  {
    auto thread = platform->start_thread([&] {
      const Clock::time_point start = Clock::now();
      StartEngine(*song);
      std::unique_ptr<BlockRenderer> renderer;
      {
        RenderFpMode mode;
        renderer = std::make_unique<BlockRenderer>();
      }
      const Clock::time_point render_start = Clock::now();
      startup_seconds = std::chrono::duration<double>(render_start - start).count();
      ProgressLine progress(frames, StderrIsTerminal());
      for (int64_t done = 0; done < frames && !renderer->done(); done += block) {
        {
          RenderFpMode mode;
          renderer->render_block(buffer.data() + 2 * done);
        }
        progress.update(done + block);
      }
      progress.clear();
      render_seconds = SecondsSince(render_start);
    });
  }

  std::string error;
  if (!WriteWavFile(*platform, render.output_path, buffer.data(), frames, &error)) {
    return Fail(kExitFailure, "cannot write " + render.output_path + ": " + error);
  }
  if (render.stats) {
    const double audio_seconds = static_cast<double>(frames) / 44100.0;
    std::printf("frames: %lld\n", static_cast<long long>(frames));
    std::printf("start-up: %.3f s\n", startup_seconds);
    std::printf("wall time: %.3f s\n", render_seconds);
    if (render_seconds > 0) {
      std::printf("real-time factor: %.2f\n", audio_seconds / render_seconds);
    }
  }
  return kExitOk;
}

}  // namespace exm
