// The render thread: blocks of SamplesPerBlock frames, a sequencer pass before
// each, one root tick per frame, released voice memory returned after each.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/bytes.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/parallel_render.h"

namespace exm {

BlockRenderer::BlockRenderer() {
  EngineState& e = engine();
  float bpm;
  std::memcpy(&bpm, e.events.data() + kEventTempoOffset, sizeof bpm);
  e.SongBpm = StereoValue::both(static_cast<double>(bpm));
  e.TotalSamples = static_cast<int32_t>(read_le32(e.events.data() + kEventTotalSamplesOffset));
  e.SamplesPerBlock =
      static_cast<int32_t>(read_le32(e.events.data() + kEventSamplesPerBlockOffset));
  // One entry per stream block of the song: clearing the whole table of
  // kStreamSlots would cost start-up half a megabyte of page faults.
  const size_t streams = ListStreams().size();
  e.StreamNextIndex.assign(streams, 0);
  e.StreamNextTime.assign(streams, -1);
  e.block_start = 0;
}

int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block) {
  if (total_samples <= 0 || samples_per_block <= 0) return 0;
  return (static_cast<int64_t>(total_samples) + samples_per_block - 1) / samples_per_block *
         samples_per_block;
}

void RenderThread(float* output) {
  EngineState& e = engine();
  e.render_finished.store(0, std::memory_order_relaxed);
  e.render_progress.store(0, std::memory_order_relaxed);
  RenderFpMode mode;
  BlockRenderer renderer;
  float* w = output;
  while (!renderer.done()) {
    renderer.render_block(w);
    w += 2 * static_cast<size_t>(e.SamplesPerBlock);
    e.render_progress.store(e.block_start, std::memory_order_release);
  }
  // A reader that sees the flag also sees every stored frame.
  e.render_finished.store(1, std::memory_order_release);
}

void RenderThread(float* output, int threads) {
  if (threads <= 1) {
    RenderThread(output);
    return;
  }
  EngineState& e = engine();
  e.render_finished.store(0, std::memory_order_relaxed);
  e.render_progress.store(0, std::memory_order_relaxed);
  ParallelRenderer renderer(threads);
  renderer.render(output, INT64_MAX, [&e](int64_t done) {
    e.render_progress.store(done, std::memory_order_release);
    return true;
  });
  e.render_finished.store(1, std::memory_order_release);
}

bool IsRenderFinished() { return engine().render_finished.load(std::memory_order_acquire) == 1; }
void ResetRenderFinished() { engine().render_finished.store(0, std::memory_order_relaxed); }
int64_t RenderProgressFrames() { return engine().render_progress.load(std::memory_order_acquire); }

}  // namespace exm
