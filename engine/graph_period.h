// The global graph a control period at a time. A period's frames run in two
// passes with the same results as the frame order:
//   1. frame by frame, the steps whose order across the graph counts: voice
//      managers (their voices' draws, starts and reads of global nodes), nodes
//      that draw from the shared random sequence, nodes a voice may reach, and
//      everything these read; each frame's results that the second pass reads
//      are kept;
//   2. step by step, every other node over all 16 frames, with its kind's
//      period kernel or its compute frame by frame (each frame's inputs put
//      back first). These nodes keep their state to themselves and read only
//      what comes before them in the frame, so their order across frames does
//      not change a bit.
// A node whose tick decides whether it pulls its inputs (a ChannelRoot, which
// stops while its channel is quiet) joins the second pass when it pulls them
// on every frame of the period or on none (`KindEntry::period_pulls`); the
// pull's order for each set of such nodes that pull is recorded once, when
// the set first occurs. A period where one may change runs frame by frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/graph_plan.h"
#include "engine/node.h"

namespace exm {

class ReachedElsewhere;  // engine/graph_reach.h

class GraphPeriods {
 public:
  // The pull from each of `roots` in turn (as RecordGraphPlan), whose caller
  // reads the out and aux of `outputs` after each frame.
  GraphPeriods(std::span<Node* const> roots, std::span<Node* const> outputs);
  ~GraphPeriods();
  GraphPeriods(const GraphPeriods&) = delete;
  GraphPeriods& operator=(const GraphPeriods&) = delete;

  // Before each frame of the first pass: puts in place what the frame reads
  // from outside the graph (a master section's stand-ins).
  using FrameHook = void (*)(void* context, int frame);
  // Or, when no step of the first pass reads them, all frames of a stand-in
  // at once: its out and aux on each frame of the period.
  using StandInFill = void (*)(void* context, const Node* stand_in, StereoValue* out,
                               StereoValue* aux);

  // Runs the kPeriodFrames frames from `first_stamp` (a ControlTick) by the
  // two passes and returns true, or returns false having run nothing when the
  // period must run frame by frame; counts either in the thread's lane.
  // Leaves the thread's stamp at the last frame's.
  bool run(int32_t first_stamp, FrameHook before_frame = nullptr, void* context = nullptr,
           StandInFill fill = nullptr);

  // After a run: output k's out and aux on each frame of the period.
  const StereoValue* out(size_t k) const;
  const StereoValue* aux(size_t k) const;

 private:
  static constexpr int kFrames = 16;
  struct Recorded;

  Recorded* recorded(uint64_t open);
  // Lets the nodes that can rest after the first frame do so; returns how
  // many of them are kept.
  size_t rest(Recorded& r);

  std::vector<Node*> roots_;
  std::vector<Node*> outputs_;
  // The nodes whose tick decides what they pull, bit k of a set being gates_[k].
  std::vector<Node*> gates_;
  std::unique_ptr<ReachedElsewhere> elsewhere_;
  bool usable_ = true;
  std::unordered_map<uint64_t, std::unique_ptr<Recorded>> recorded_;
  Recorded* last_ = nullptr;  // the last period's, for the set `last_open_`
  uint64_t last_open_ = 0;
  // In a period: whether each kept node is copied after each frame (not
  // once it rests), and the steps of the nodes resting.
  std::vector<uint8_t> kept_now_;
  std::vector<size_t> rested_;
};

// Periods of the global graph on (the default) or off, where every frame
// runs its plan; the tests compare the two.
void SetGraphPeriods(bool on);
bool GraphPeriodsOn();

}  // namespace exm
