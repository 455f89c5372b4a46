// Rendering a song on several threads with the bytes of a render on one. Each
// channel set of the song's plan (engine/channel_sets.h) is rendered a block at
// a time by one thread at a time: the sequencer pass for the set's streams,
// then each frame the ticks the master section would make into the set's
// nodes, in its order, keeping what the master reads of them. The master
// section runs frame by frame over the kept values, through stand-in nodes put
// in place of the sets' nodes, on whichever thread is free once every set has
// rendered the block. Sets may run up to a ring of blocks ahead of the master.
// Each set is assigned to a thread, first by its estimated cost, then every
// few hundred blocks by the time it took; a thread with nothing to do takes
// over a block the master section waits for. Since the sets are independent,
// which thread renders a block never changes a bit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // When the sets move between threads. The defaults suit renders; tests move
  // every set at every chance, to show that the bytes never depend on it.
  struct Schedule {
    int64_t balance_blocks = 512;  // master blocks between two assignments by measured cost
    bool move_every_set = false;   // each assignment moves every set to the next thread
    int64_t ring_blocks = 128;     // blocks a set may run ahead of the master section
  };
  void set_schedule(const Schedule& schedule) { schedule_ = schedule; }

  const ChannelSetPlan& plan() const { return plan_; }
  // Threads that render (1 for a serial render).
  int threads() const { return threads_; }
  // One line for reports: "parallel: ..." or "serial: <why>".
  std::string describe() const;

  // How each thread spent the last parallel render (none after a serial one).
  struct alignas(64) ThreadUse {
    int64_t wall_ns = 0;    // from its start to its end
    int64_t busy_ns = 0;    // rendering sets or the master section
    int64_t master_ns = 0;  // the master section alone
    int64_t stolen = 0;     // blocks of sets assigned to another thread
    int64_t asleep_ns = 0;  // waiting for work past a short poll
  };
  const std::vector<ThreadUse>& thread_use() const { return use_; }
  // Times the sets were assigned anew during the last render.
  int64_t reassignments() const { return reassignments_; }
  // Lines for --stats, empty after a serial render: each thread's busy share,
  // and the share of the time each set and the master section took.
  std::string usage() const;

 private:
  struct Shared;
  bool render_serial(float* out, int64_t end_frame, const std::function<bool(int64_t)>& after);

  ChannelSetPlan plan_;
  int requested_ = 1;
  int threads_ = 1;
  std::string serial_reason_;
  Schedule schedule_;
  std::vector<ThreadUse> use_;
  std::vector<int64_t> set_ns_;  // per set of the plan: time spent rendering it
  int64_t reassignments_ = 0;
};

}  // namespace exm
