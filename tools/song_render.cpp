#include "tools/song_render.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/parallel_render.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "tools/progress_bar.h"
#include "voices/channel.h"

namespace exm {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int64_t RenderBufferFrames(const Song& song, int64_t end_frame) {
  const int64_t block = song.samples_per_block();
  if (block <= 0) return 0;
  return (end_frame + block - 1) / block * block;
}

namespace {

class JobEngine : public SongEngine {
 public:
  JobEngine(const RenderJob& job, RenderMonitor* monitor) : job_(job), monitor_(monitor) {}
  ~JobEngine() override {
    EngineBinding bind(state_);
    ShutdownEngine();
  }

  SongInfo info() override {
    SongInfo info;
    info.total_samples = job_.end_frame;
    info.buffer_frames = RenderBufferFrames(*job_.song, job_.end_frame);
    return info;
  }

  void start() override {
    const Clock::time_point start = Clock::now();
    EngineBinding bind(state_);
    StartEngine(*job_.song);
    for (int ch = 0; ch < kChannelCount; ++ch) {
      if ((job_.muted >> ch) & 1) MuteChannelRoot(engine().NodeTable[ChannelRootWord(ch)]);
    }
    monitor_->startup_seconds = Since(start);
  }

  void render(float* out, bool resumable,
              const std::function<bool(int64_t)>& after_block) override {
    EngineBinding bind(state_);
    const Clock::time_point render_start = Clock::now();
    const std::clock_t processor_start = std::clock();
    // The parallel renderer renders from the first block to the last in one
    // go: it serves a render that need not stop and resume.
    if (!resumable && !blocks_) {
      ParallelRenderer renderer(job_.threads);
      monitor_->threads = renderer.describe();
      renderer.render(out, job_.end_frame, after_block);
      monitor_->threads += renderer.usage();
    } else {
      RenderFpMode mode;
      if (!blocks_) blocks_.emplace();
      EngineState& e = engine();
      while (!blocks_->done() && e.block_start < job_.end_frame) {
        blocks_->render_block(out + 2 * e.block_start);
        if (!after_block(std::min(e.block_start, job_.end_frame))) break;
      }
    }
    monitor_->render_seconds += Since(render_start);
    monitor_->processor_seconds +=
        static_cast<double>(std::clock() - processor_start) / CLOCKS_PER_SEC;
  }

 private:
  RenderJob job_;
  RenderMonitor* monitor_;
  EngineState state_;
  std::optional<BlockRenderer> blocks_;  // a serial render, once begun
};

}  // namespace

std::unique_ptr<SongEngine> MakeJobEngine(const RenderJob& job, RenderMonitor* monitor) {
  return std::make_unique<JobEngine>(job, monitor);
}

bool RenderSong(const RenderJob& job, float* out, RenderMonitor* monitor) {
  JobEngine engine(job, monitor);
  engine.start();
  bool finished = true;
  engine.render(out, false, [monitor, &finished](int64_t done) {
    monitor->frames.store(done, std::memory_order_release);
    finished = !monitor->stop.load(std::memory_order_relaxed);
    return finished;
  });
  return finished;
}

void RenderWithProgress(Platform& platform, const RenderJob& job, float* out,
                        RenderMonitor* monitor, const std::string& label) {
  const std::unique_ptr<SongEngine> engine = MakeJobEngine(job, monitor);
  RenderAhead render(*engine, out, RenderBufferFrames(*job.song, job.end_frame));
  ProgressBar bar(label, job.end_frame, StderrIsTerminal());
  render.run_on_thread(platform);
  // The bar follows the render; a short poll ends the wait soon after it.
  while (!render.finished()) {
    bar.update(render.rendered());
    platform.sleep_ms(10);
  }
  render.join();
  monitor->frames.store(render.rendered(), std::memory_order_release);
  bar.clear();
}

uint16_t ChannelsWithEvents(const Song& song) {
  if (song.events.size() < kEventHeaderBytes + 4) return 0;
  std::vector<uint8_t> streams(song.events.begin() + kEventHeaderBytes, song.events.end() - 4);
  DeltaDecode(streams);
  uint16_t channels = 0;
  for (const StreamBlockInfo& block : ListStreamBlocks(streams)) {
    if (block.header.count() > 0) channels |= static_cast<uint16_t>(1u << block.header.channel());
  }
  return channels;
}

}  // namespace exm
