// The render thread: blocks of SamplesPerBlock frames, a sequencer pass before
// each, one root tick per frame, released voice memory returned after each.
#include <atomic>
#include <cstring>

#include "engine/bytes.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"

namespace exm {
namespace {

std::atomic<uint8_t> RenderFinished{0};
std::atomic<int64_t> RenderProgress{0};

}  // namespace

BlockRenderer::BlockRenderer() {
  float bpm;
  std::memcpy(&bpm, engine.events.data() + kEventTempoOffset, sizeof bpm);
  engine.SongBpm = StereoValue::both(static_cast<double>(bpm));
  engine.TotalSamples =
      static_cast<int32_t>(read_le32(engine.events.data() + kEventTotalSamplesOffset));
  engine.SamplesPerBlock =
      static_cast<int32_t>(read_le32(engine.events.data() + kEventSamplesPerBlockOffset));
  engine.StreamNextIndex.assign(kStreamSlots, 0);
  engine.StreamNextTime.assign(kStreamSlots, -1);
  engine.block_start = 0;
}

int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block) {
  if (total_samples <= 0 || samples_per_block <= 0) return 0;
  return (static_cast<int64_t>(total_samples) + samples_per_block - 1) / samples_per_block *
         samples_per_block;
}

void RenderThread(float* output) {
  RenderFinished.store(0, std::memory_order_relaxed);
  RenderProgress.store(0, std::memory_order_relaxed);
  RenderFpMode mode;
  BlockRenderer renderer;
  float* w = output;
  while (!renderer.done()) {
    renderer.render_block(w);
    w += 2 * static_cast<size_t>(engine.SamplesPerBlock);
    RenderProgress.store(engine.block_start, std::memory_order_release);
  }
  // A reader that sees the flag also sees every stored frame.
  RenderFinished.store(1, std::memory_order_release);
}

bool IsRenderFinished() { return RenderFinished.load(std::memory_order_acquire) == 1; }
void ResetRenderFinished() { RenderFinished.store(0, std::memory_order_relaxed); }
int64_t RenderProgressFrames() { return RenderProgress.load(std::memory_order_acquire); }

}  // namespace exm
