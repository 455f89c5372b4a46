#include "player/engine_song.h"

#include <optional>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/parallel_render.h"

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

  // The song has an engine of its own, bound on whichever thread works on it.
  void start() override {
    EngineBinding bind(state_);
    StartEngine(song());
  }

  void render(float* output, bool resumable,
              const std::function<bool(int64_t)>& after_block) override {
    EngineBinding bind(state_);
    // The parallel renderer renders from the first block to the last in one
    // go: it serves a render that need not stop and resume.
    if (!resumable && threads_ > 1 && !blocks_) {
      ParallelRenderer renderer(threads_);
      renderer.render(output, INT64_MAX, after_block);
      return;
    }
    RenderFpMode mode;
    if (!blocks_) blocks_.emplace();
    EngineState& e = engine();
    while (!blocks_->done()) {
      blocks_->render_block(output + 2 * e.block_start);
      if (!after_block(e.block_start)) return;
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
  EngineState state_;
  std::optional<BlockRenderer> blocks_;  // a serial render, once begun
};

}  // namespace

std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song, int threads) {
  return std::make_unique<EngineSong>(std::move(get_song), threads);
}

}  // namespace exm
