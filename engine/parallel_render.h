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
#include "engine/engine.h"

namespace exm {

// The parallel part of a Renderer (engine/engine.h), which drives it.
class ParallelRenderer {
 public:
  // Plans the channel sets of `state`, which must be started and not yet
  // rendering. Up to `threads` threads render: the calling one and threads
  // from `start_thread`. One thread, no way to start one, or a plan that
  // forbids it leaves threads() at 1 and the rendering to the Renderer.
  ParallelRenderer(EngineState& state, int threads, StartThread start_thread);
  // Ends the threads, if still running, and gives the engine back its graph
  // and its memory: before the engine is shut down.
  ~ParallelRenderer();
  ParallelRenderer(const ParallelRenderer&) = delete;
  ParallelRenderer& operator=(const ParallelRenderer&) = delete;

  // Renders the next `blocks` blocks, or those left, into `out` (two floats
  // per frame), with the engine bound and the render mode set by the caller.
  // The helper threads start at the first call and end after the song's last
  // block; between calls they sleep. Returns the frames rendered.
  int64_t render(float* out, int64_t blocks);
  // Ends the helper threads now (the renderer renders no more afterwards), so
  // that their accounting can be read before the song's end.
  void end_threads();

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

  // How each thread spent the render, once its threads have ended (none for a
  // serial render).
  struct alignas(64) ThreadUse {
    int64_t wall_ns = 0;    // from its start to its end
    int64_t busy_ns = 0;    // rendering sets or the master section
    int64_t master_ns = 0;  // the master section alone
    int64_t stolen = 0;     // blocks of sets assigned to another thread
    int64_t asleep_ns = 0;  // waiting for work past a short poll
  };
  const std::vector<ThreadUse>& thread_use() const { return use_; }
  // Times the sets were assigned anew during the render.
  int64_t reassignments() const { return reassignments_; }
  // Lines for --stats once the threads have ended, empty for a serial render:
  // each thread's busy share, and the share of the time each set and the
  // master section took.
  std::string usage() const;

 private:
  struct Shared;
  void start();
  void finish();

  EngineState& state_;
  StartThread start_thread_;
  std::unique_ptr<Shared> shared_;
  bool finished_ = false;
  std::vector<std::function<void()>> joins_;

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
