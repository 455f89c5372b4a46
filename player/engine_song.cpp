#include "player/engine_song.h"

#include "engine/engine.h"

namespace exm {
namespace {

class EngineSong : public SongEngine {
 public:
  EngineSong(std::function<const Song&()> get_song, int threads)
      : get_song_(std::move(get_song)), threads_(threads) {}

  SongInfo info() override {
    const Song& s = song();
    SongInfo info;
    info.title = PrintableText(s.meta("title"));
    info.author = PrintableText(s.meta("author"));
    info.total_samples = s.total_samples();
    info.buffer_frames = RenderedFrames(s.total_samples(), s.samples_per_block());
    return info;
  }

  // The song has an engine of its own: start() binds it on the player's thread,
  // render() on the render thread; the progress calls only read what the render
  // thread publishes.
  void start() override {
    EngineBinding bind(state_);
    ResetRenderFinished();
    StartEngine(song());
  }
  void render(float* output) override {
    EngineBinding bind(state_);
    RenderThread(output, threads_);
  }
  bool finished() override { return state_.render_finished.load(std::memory_order_acquire) == 1; }
  int64_t progress_frames() override {
    return state_.render_progress.load(std::memory_order_acquire);
  }

 private:
  const Song& song() {
    if (song_ == nullptr) song_ = &get_song_();
    return *song_;
  }

  std::function<const Song&()> get_song_;
  const Song* song_ = nullptr;
  int threads_ = 1;
  EngineState state_;
};

}  // namespace

std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song, int threads) {
  return std::make_unique<EngineSong>(std::move(get_song), threads);
}

}  // namespace exm
