/*
 * Runs a RenderJob through the engine from frame 0 to its end frame. JobEngine adapts the job to
 * SongEngine: start builds and mutes the engine, and render creates the Renderer on first use and
 * continues from the frames already done. Timings and the thread report go to the shared
 * RenderMonitor. RenderSong drives the engine on the calling thread, while RenderWithProgress
 * hands it to RenderAhead on another thread and polls it.
 */
#include "tools/song_render.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "player/engine_song.h"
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
  // Rounds up to whole blocks: 1000 frames at 256 a block gives 1024, and a song without a block
  // size gives 0.
  return (end_frame + block - 1) / block * block;
}

namespace {

class JobEngine : public SongEngine {
 public:
  JobEngine(const RenderJob& job, RenderMonitor* monitor) : job_(job), monitor_(monitor) {}
  ~JobEngine() override {
    // The renderer was built on state_, so it is destroyed before the state is shut down.
    renderer_.reset();
    ShutdownEngine(state_);
  }

  SongInfo info() override {
    SongInfo info;
    info.total_samples = job_.end_frame;
    info.buffer_frames = RenderBufferFrames(*job_.song, job_.end_frame);
    return info;
  }

  void start() override {
    const Clock::time_point start = Clock::now();
    StartEngine(state_, *job_.song);
    for (int ch = 0; ch < kChannelCount; ++ch) {
      if ((job_.muted >> ch) & 1) MuteChannelRoot(state_.NodeTable[ChannelRootWord(ch)]);
    }
    monitor_->startup_seconds = Since(start);
  }

  void render(float* out, bool resumable,
              const std::function<bool(int64_t)>& after_block) override {
    const Clock::time_point render_start = Clock::now();
    const std::clock_t processor_start = std::clock();
    if (!renderer_) {
      renderer_.emplace(state_, job_.threads, job_.start_thread);
      monitor_->threads = renderer_->describe();
    }
    Renderer& renderer = *renderer_;
    const int64_t block = renderer.block_frames();
    // Ends at the job's end or the renderer's total, whichever comes first.
    const int64_t end_frame = std::min(job_.end_frame, renderer.total_frames());
    // A render that may stop after any block goes one block at a time; one
    // that runs to the end asks for many, so that a parallel render's channel
    // sets run ahead of its master section.
    const int64_t blocks_per_call = resumable ? 1 : 64;
    int64_t done = renderer.frames_done();
    while (done < end_frame) {
      // The remaining blocks are rounded up and capped: 1000 frames left at 256 a block asks for 4
      // when not resumable and 1 when resumable.
      const int64_t blocks = std::min(blocks_per_call, (end_frame - done + block - 1) / block);
      // Output holds two floats per frame, so frame done starts at out + 2*done.
      done += renderer.render(out + 2 * done, blocks);
      // The last block may pass end_frame, so the reported progress is clamped to it.
      if (!after_block(std::min(done, end_frame))) break;
    }
    // Threads end and their report is added only once the end is reached, so a stopped render
    // keeps its renderer and can resume.
    if (done >= end_frame) {
      renderer.end_threads();
      monitor_->threads += renderer.usage();
      monitor_->threads += renderer.voice_report();
    }
    // Timings add up over calls, so a resumed render reports its total.
    monitor_->render_seconds += Since(render_start);
    monitor_->processor_seconds +=
        static_cast<double>(std::clock() - processor_start) / CLOCKS_PER_SEC;
  }

 private:
  RenderJob job_;
  RenderMonitor* monitor_;
  EngineState state_;
  std::optional<Renderer> renderer_;  // once the render has begun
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
    // Stop is read after each block; once it is seen, the callback returns false and the loop
    // ends.
    finished = !monitor->stop.load(std::memory_order_relaxed);
    return finished;
  });
  return finished;
}

void RenderWithProgress(Platform& platform, const RenderJob& job, float* out,
                        RenderMonitor* monitor, const std::string& label) {
  RenderJob with_threads = job;
  // The job is copied so that one without a thread starter can use the platform's.
  if (!with_threads.start_thread) with_threads.start_thread = ThreadsOf(platform);
  const std::unique_ptr<SongEngine> engine = MakeJobEngine(with_threads, monitor);
  RenderAhead render(*engine, out, RenderBufferFrames(*job.song, job.end_frame));
  ProgressBar bar(label, job.end_frame, StderrIsTerminal());
  render.run_on_thread(platform);
  // The bar follows the render; a short poll ends the wait soon after it.
  while (!render.finished()) {
    bar.update(render.rendered());
    platform.sleep_ms(10);
  }
  render.join();
  // The final count is stored after join, since the poll may have missed the last blocks.
  monitor->frames.store(render.rendered(), std::memory_order_release);
  bar.clear();
}

uint16_t ChannelsWithEvents(const Song& song) {
  if (song.events.size() < kEventHeaderBytes + 4) return 0;
  // Skips the header and the last four bytes, and decodes a copy so the song itself is left
  // unchanged.
  std::vector<uint8_t> streams(song.events.begin() + kEventHeaderBytes, song.events.end() - 4);
  DeltaDecode(streams);
  uint16_t channels = 0;
  for (const StreamBlockInfo& block : ListStreamBlocks(streams)) {
    // A channel's bit is set once any of its blocks holds events.
    if (block.header.count() > 0) channels |= static_cast<uint16_t>(1u << block.header.channel());
  }
  return channels;
}

}  // namespace exm
