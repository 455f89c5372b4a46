/*
 * Renders a SongEngine's song into one caller-owned buffer, either on a platform thread or a
 * bounded number of blocks per pump call, with both paths sharing start_engine, publish and
 * finish_unless_stopped. Progress goes out through rendered_ with release stores, and
 * RenderedPlayback reads it to copy the frames that are ready and play silence for the rest.
 */
#include "player/render_ahead.h"

#include <algorithm>
#include <cstring>

namespace exm {

RenderAhead::RenderAhead(SongEngine& engine, float* output, int64_t buffer_frames)
    : engine_(engine), output_(output), buffer_frames_(std::max<int64_t>(buffer_frames, 0)) {}

RenderAhead::~RenderAhead() { stop(); }

void RenderAhead::start_engine() {
  if (engine_started_) return;
  engine_.start();
  engine_started_ = true;
}

bool RenderAhead::publish(int64_t done) {
  // Clamped so rendered() never exceeds the buffer; returning false once stop() has been called
  // makes the engine end after this block.
  rendered_.store(std::min(done, buffer_frames_), std::memory_order_release);
  return !stop_.load(std::memory_order_relaxed);
}

void RenderAhead::run_on_thread(Platform& platform) {
  if (thread_ != nullptr || finished()) return;
  thread_ = platform.start_thread([this] {
    start_engine();
    engine_.render(output_, false, [this](int64_t done) { return publish(done); });
    finish_unless_stopped();
  });
}

bool RenderAhead::pump(int blocks) {
  if (finished()) return true;
  if (stop_.load(std::memory_order_relaxed) || blocks <= 0) return false;
  start_engine();
  int left = blocks;
  // left counts blocks down: with blocks 3 the callback returns true, true, false, so the engine
  // stops after the third block and the next pump resumes there.
  engine_.render(output_, true, [this, &left](int64_t done) {
    publish(done);
    return --left > 0;
  });
  // An engine that rendered fewer blocks than it was allowed has none left.
  if (left > 0 || rendered() >= buffer_frames_) finish_unless_stopped();
  return finished();
}

void RenderAhead::finish_unless_stopped() {
  // Only stop() ends a render short of the buffer's end; a render that ended
  // by itself has every frame, whatever its last block reported.
  if (stop_.load(std::memory_order_relaxed) && rendered() < buffer_frames_) return;
  // rendered_ is stored before finished_, so a reader that sees finished() also sees every frame.
  rendered_.store(buffer_frames_, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

void RenderAhead::stop() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.reset();
}

void RenderAhead::join() { thread_.reset(); }

int64_t RenderedPlayback::pull(float* out, int64_t frames) {
  const int64_t position = from_ + next_;
  const int64_t supplied = std::clamp<int64_t>(to_ - position, 0, frames);
  // Example: range [0, 100), next_ 90, frames 32, rendered 95: supplied is 10 and ready 5, so 5
  // frames are copied, 27 are zeroed, and 10 is returned.
  const int64_t ready = std::clamp<int64_t>(render_.rendered() - position, 0, supplied);
  std::memcpy(out, render_.output() + 2 * position, static_cast<size_t>(ready) * 8);
  std::memset(out + 2 * ready, 0, static_cast<size_t>(frames - ready) * 8);
  next_ += supplied;
  return supplied;
}

std::span<const float> RenderedPlayback::whole_buffer() const {
  return {render_.output() + 2 * from_, static_cast<size_t>(2 * frames())};
}

}  // namespace exm
