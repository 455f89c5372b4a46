// Rendering a song on several threads with the bytes of a render on one. The
// channel sets of the song's plan (engine/channel_sets.h) are bundled into one
// group per thread, balanced by their estimated cost. A thread renders its
// group a block at a time: the sequencer pass for the group's streams, then
// each frame the ticks the master section would make into the group's nodes,
// in its order, keeping what the master reads of them. The master section runs
// frame by frame over the kept values, through stand-in nodes put in place of
// the groups' nodes, on whichever thread is free once every group has rendered
// the block. Groups may run up to a ring of blocks ahead of the master.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/channel_sets.h"

namespace exm {

class ParallelRenderer {
 public:
  // Plans the channel sets of the engine bound to the calling thread, which must
  // be started and not yet rendering. Up to `threads` threads render (the
  // calling one included); one thread, or a plan that forbids it, renders
  // serially.
  explicit ParallelRenderer(int threads);
  ~ParallelRenderer();
  ParallelRenderer(const ParallelRenderer&) = delete;
  ParallelRenderer& operator=(const ParallelRenderer&) = delete;

  // Renders from the first frame up to `end_frame` (whole blocks, at most the
  // song) into `out`, two floats per frame, under the render mode. After each
  // block `after_block` gets the frames done so far; false stops the render
  // after that block. Returns false when stopped.
  bool render(float* out, int64_t end_frame, const std::function<bool(int64_t)>& after_block);

  const ChannelSetPlan& plan() const { return plan_; }
  // Threads that render (1 for a serial render).
  int threads() const { return threads_; }
  // One line for reports: "parallel: ..." or "serial: <why>".
  std::string describe() const;

 private:
  struct Shared;
  bool render_serial(float* out, int64_t end_frame, const std::function<bool(int64_t)>& after);

  ChannelSetPlan plan_;
  int requested_ = 1;
  int threads_ = 1;
  std::string serial_reason_;
};

}  // namespace exm
