#include "player/engine_song.h"

#include "engine/engine.h"

namespace exm {
namespace {

class EngineSong : public SongEngine {
 public:
  explicit EngineSong(std::function<const Song&()> get_song) : get_song_(std::move(get_song)) {}

  SongInfo info() override {
    const Song& s = song();
    SongInfo info;
    info.title = s.meta("title");
    info.author = s.meta("author");
    info.total_samples = s.total_samples();
    info.buffer_frames = RenderedFrames(s.total_samples(), s.samples_per_block());
    return info;
  }

  void start() override {
    ResetRenderFinished();
    StartEngine(song());
  }
  void render(float* output) override { RenderThread(output); }
  bool finished() override { return IsRenderFinished(); }
  int64_t progress_frames() override { return RenderProgressFrames(); }

 private:
  const Song& song() {
    if (song_ == nullptr) song_ = &get_song_();
    return *song_;
  }

  std::function<const Song&()> get_song_;
  const Song* song_ = nullptr;
};

}  // namespace

std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song) {
  return std::make_unique<EngineSong>(std::move(get_song));
}

}  // namespace exm
