#include "player/engine_song.h"

#include <atomic>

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

  // The song has an engine of its own: start() builds it on the player's
  // thread, render() renders it on the render thread; the progress calls only
  // read what the render thread publishes.
  void start() override {
    finished_.store(false, std::memory_order_relaxed);
    progress_.store(0, std::memory_order_relaxed);
    StartEngine(state_, song());
  }
  void render(float* output) override {
    Renderer renderer(state_, threads_, start_thread_);
    // A few blocks at a time, publishing the frames done after each call.
    constexpr int64_t kBlocksPerCall = 16;
    int64_t done = 0;
    while (!renderer.done()) {
      done += renderer.render(output + 2 * done, kBlocksPerCall);
      progress_.store(done, std::memory_order_release);
    }
    // A reader that sees the flag also sees every stored frame.
    finished_.store(true, std::memory_order_release);
  }
  bool finished() override { return finished_.load(std::memory_order_acquire); }
  int64_t progress_frames() override { return progress_.load(std::memory_order_acquire); }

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
  std::atomic<bool> finished_{false};
  std::atomic<int64_t> progress_{0};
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
