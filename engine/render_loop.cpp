// The block renderer: blocks of SamplesPerBlock frames, a sequencer pass before
// each, the global graph's plan once per frame, released voice memory returned
// after each; or, where the song allows it, the parallel renderer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/bytes.h"
#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/graph_period.h"
#include "engine/kind.h"
#include "engine/parallel_render.h"
#include "engine/simd.h"

namespace exm {

// Rounds the song up to whole blocks, since every block is rendered in full: 1000 samples in
// blocks of 256 give (1000 + 255) / 256 = 4 blocks, or 1024 frames. A length or block size of zero
// or less gives 0, and the widening to int64_t keeps the sum from overflowing.
int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block) {
  if (total_samples <= 0 || samples_per_block <= 0) return 0;
  return (static_cast<int64_t>(total_samples) + samples_per_block - 1) / samples_per_block *
         samples_per_block;
}

Renderer::Renderer(EngineState& state, int threads, StartThread start_thread) : state_(state) {
  EngineBinding bind(state);
  EngineState& e = state;
  float bpm;
  // memcpy reads the float tempo from the event bytes without relying on their alignment.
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
  // The serial plan and periods below are built only when no parallel renderer takes over. That
  // covers one thread, or a parallel renderer that fell back to threads() == 1; in the fallback
  // parallel_ is kept, so describe() still reports why the render is serial.
  if (threads > 1) {
    parallel_ = std::make_unique<ParallelRenderer>(state, threads, std::move(start_thread));
    if (parallel_->threads() > 1) return;
  }
  use_plan_ = GraphPlansOn();
  Node* const root = e.NodeTable[kRootWord];
  if (use_plan_) {
    plan_ = RecordGraphPlan(std::span<Node* const>(&root, 1));
    // Periods of the global graph need blocks that start on ControlTicks.
    if (e.SamplesPerBlock % kPeriodFrames == 0 && (e.SampleStamp() & 15) == 1) {
      periods_ = std::make_unique<GraphPeriods>(std::span<Node* const>(&root, 1),
                                                std::span<Node* const>(&root, 1));
    }
  }
}

Renderer::~Renderer() = default;

// block_start advances by whole blocks and can pass TotalSamples, hence >= rather than ==.
bool Renderer::done() const { return state_.block_start >= state_.TotalSamples; }
int64_t Renderer::frames_done() const { return state_.block_start; }
int64_t Renderer::total_frames() const {
  return RenderedFrames(state_.TotalSamples, state_.SamplesPerBlock);
}
int32_t Renderer::block_frames() const { return state_.SamplesPerBlock; }

void Renderer::set_frame_observer(std::function<void(int64_t frame)> observer, bool global_only) {
  observer_ = std::move(observer);
  observer_global_only_ = global_only;
}

namespace {
bool periods_on = true;
}  // namespace

void SetVoicePeriods(bool on) { periods_on = on; }
bool VoicePeriodsOn() { return periods_on; }

int Renderer::threads() const { return parallel_ ? parallel_->threads() : 1; }

std::string Renderer::describe() const {
  return parallel_ ? parallel_->describe() : "threads: 1 (serial: one thread)\n";
}

// Each share is guarded against a zero count, so a render with no voice frames or periods reports
// 0.0%.
std::string Renderer::voice_report() const {
  const EngineLane& lane = state_.lane;
  const uint64_t all = lane.voice_frames_by_period + lane.voice_frames_by_frame;
  const double share = all == 0 ? 0.0
                                : 100.0 * static_cast<double>(lane.voice_frames_by_period) /
                                      static_cast<double>(all);
  const double split = lane.voice_frames_by_period == 0
                           ? 0.0
                           : 100.0 * static_cast<double>(lane.voice_frames_split) /
                                 static_cast<double>(lane.voice_frames_by_period);
  const uint64_t periods = lane.graph_periods_stepped + lane.graph_periods_framed;
  const double stepped = periods == 0 ? 0.0
                                      : 100.0 * static_cast<double>(lane.graph_periods_stepped) /
                                            static_cast<double>(periods);
  char line[400];
  std::snprintf(line, sizeof line,
                "voices: %.1f%% of %llu voice frames by control period (%.1f%% of them with their "
                "noise frame by frame), kernels for %s\n"
                "global graph: %.1f%% of %llu control periods a step at a time\n",
                share, static_cast<unsigned long long>(all), split, SimdPathName(ActiveSimdPath()),
                stepped, static_cast<unsigned long long>(periods));
  return line;
}

std::string Renderer::usage() const { return parallel_ ? parallel_->usage() : std::string(); }

void Renderer::end_threads() {
  if (parallel_) parallel_->end_threads();
}

int64_t Renderer::render(float* out, int64_t blocks) {
  EngineState& e = state_;
  EngineBinding bind(e);
  RenderFpMode mode;
  // Set on every call because the observer may change between calls. Voice and graph periods run
  // only with no observer, or one that watches the global graph alone.
  e.voice_periods = periods_on && (!observer_ || observer_global_only_);
  // With more than one thread the parallel renderer takes the whole call, after the binding,
  // floating-point mode and voice-period flag are set above.
  if (parallel_ && parallel_->threads() > 1) return parallel_->render(out, blocks);
  const GraphPlan* plan = use_plan_ ? &plan_ : nullptr;
  GraphPeriods* periods =
      periods_ && (!observer_ || observer_global_only_) ? periods_.get() : nullptr;
  const int32_t n = e.SamplesPerBlock;
  Node* const root = e.NodeTable[kRootWord];
  int64_t frames = 0;
  // Stops after `blocks` blocks or at the song's end. The last block is rendered in full even past
  // TotalSamples, so the result matches RenderedFrames.
  for (int64_t k = 0; k < blocks && e.block_start < e.TotalSamples; ++k) {
    const int64_t b = e.block_start;
    SequencerPass(b);
    e.block_start = b + n;
    float* w = out + 2 * frames;
    for (int32_t f = 0; f < n;) {
      // When the periods can run at the current stamp, a whole period is copied from their output
      // and the stamp is advanced here by kPeriodFrames.
      if (periods != nullptr && periods->run(e.SampleStamp())) {
        const StereoValue* values = periods->out(0);
        for (int32_t j = 0; j < kPeriodFrames; ++j) StoreFrame(values[j], w + 2 * (f + j));
        set_sample_stamp(e.SampleStamp() + kPeriodFrames);
        if (observer_) {
          // An observer of the global graph alone reads the root: each
          // frame's output is put back in it first.
          const StereoValue last = root->out;
          for (int32_t j = 0; j < kPeriodFrames; ++j) {
            root->out = values[j];
            observer_(b + f + j);
          }
          root->out = last;
        }
        f += kPeriodFrames;
        continue;
      }
      // Without periods the rest of the block goes frame by frame. With them only one period does,
      // so run gets another try at the next period boundary.
      const int32_t end = periods != nullptr ? f + kPeriodFrames : n;
      for (; f < end; ++f) {
        RenderFrame(e, plan, w + 2 * f);
        if (observer_) observer_(b + f);
      }
    }
    // Voice memory released during the block is returned only after the block's last frame.
    FlushDeferredFrees();
    frames += n;
  }
  // Whole blocks of SamplesPerBlock frames, so `out` must hold 2 * n floats per block rendered.
  return frames;
}

}  // namespace exm
