#include "tools/song_render.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "platform/files.h"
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
  return (end_frame + block - 1) / block * block;
}

bool RenderSong(const RenderJob& job, float* out, RenderMonitor* monitor) {
  const Clock::time_point start = Clock::now();
  // An engine of its own, so that renders on other threads run alongside.
  const auto state = std::make_unique<EngineState>();
  StartEngine(*state, *job.song);
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if ((job.muted >> ch) & 1) MuteChannelRoot(state->NodeTable[ChannelRootWord(ch)]);
  }
  bool finished = false;
  {
    Renderer renderer(*state, job.threads, job.start_thread);
    monitor->threads = renderer.describe();
    const Clock::time_point render_start = Clock::now();
    const std::clock_t processor_start = std::clock();
    monitor->startup_seconds = Since(start);
    const int64_t block = renderer.block_frames();
    const int64_t end_frame = std::min(job.end_frame, renderer.total_frames());
    // The progress is published, and a stop heeded, every few thousand frames.
    constexpr int64_t kBlocksPerCall = 64;
    int64_t done = 0;
    while (done < end_frame && !monitor->stop.load(std::memory_order_relaxed)) {
      const int64_t blocks = std::min(kBlocksPerCall, (end_frame - done + block - 1) / block);
      done += renderer.render(out + 2 * done, blocks);
      monitor->frames.store(std::min(done, end_frame), std::memory_order_release);
    }
    finished = done >= end_frame;
    renderer.end_threads();
    monitor->render_seconds = Since(render_start);
    monitor->processor_seconds =
        static_cast<double>(std::clock() - processor_start) / CLOCKS_PER_SEC;
    monitor->threads += renderer.usage();
  }
  ShutdownEngine(*state);
  return finished;
}

void RenderWithProgress(Platform& platform, const RenderJob& job, float* out,
                        RenderMonitor* monitor, const std::string& label) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  ProgressBar bar(label, job.end_frame, StderrIsTerminal());
  RenderJob with_threads = job;
  if (!with_threads.start_thread) with_threads.start_thread = ThreadsOf(platform);
  auto thread = platform.start_thread([&] {
    RenderSong(with_threads, out, monitor);
    const std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  // The bar is redrawn every 50 ms; the end of the render ends the wait at once.
  std::unique_lock lock(mutex);
  while (!done) {
    lock.unlock();
    bar.update(monitor->frames.load(std::memory_order_acquire));
    lock.lock();
    finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
  }
  lock.unlock();
  thread.reset();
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
