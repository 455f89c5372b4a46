#include "player/engine_song.h"

#include <optional>

#include "engine/engine.h"

namespace exm {
namespace {

class EngineSong : public SongEngine {
 public:
  EngineSong(std::function<const Song&()> get_song, int threads, StartThread start_thread)
      : get_song_(std::move(get_song)), threads_(threads), start_thread_(std::move(start_thread)) {}

  SongInfo info() override {
    const Song& s = song();
    SongInfo info;
    info.title = PrintableText(s.meta("title"));
    info.author = PrintableText(s.meta("author"));
    info.total_samples = s.total_samples();
    info.buffer_frames = RenderedFrames(s.total_samples(), s.samples_per_block());
    return info;
  }

  // The song has an engine of its own: start() builds it, render() renders it
  // on whichever thread calls it.
  void start() override { StartEngine(state_, song()); }

  void render(float* output, bool resumable,
              const std::function<bool(int64_t)>& after_block) override {
    if (!renderer_) renderer_.emplace(state_, threads_, start_thread_);
    // A render that may stop after any block goes one block at a time; one
    // that runs to the end asks for several, so that a parallel render's
    // channel sets run ahead of its master section.
    const int64_t blocks_per_call = resumable ? 1 : 16;
    while (!renderer_->done()) {
      const int64_t done = renderer_->frames_done();
      renderer_->render(output + 2 * done, blocks_per_call);
      if (!after_block(renderer_->frames_done())) return;
    }
  }

 private:
  const Song& song() {
    if (song_ == nullptr) song_ = &get_song_();
    return *song_;
  }

  std::function<const Song&()> get_song_;
  const Song* song_ = nullptr;
  int threads_ = 1;
  StartThread start_thread_;
  EngineState state_;
  std::optional<Renderer> renderer_;  // once the render has begun
};

}  // namespace

std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song, int threads,
                                           StartThread start_thread) {
  return std::make_unique<EngineSong>(std::move(get_song), threads, std::move(start_thread));
}

StartThread ThreadsOf(Platform& platform) {
  return [&platform](std::function<void()> body) -> std::function<void()> {
    std::shared_ptr<Thread> thread = platform.start_thread(std::move(body));
    if (!thread) return {};
    return [thread]() mutable { thread.reset(); };
  };
}

}  // namespace exm
