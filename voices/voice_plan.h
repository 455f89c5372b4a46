// A voice's evaluation order, recorded when the voice starts: the order in
// which the depth-first pull from the voice's root computes its nodes, kept as
// a flat list of steps that runs each frame without stamp checks, recursion or
// constants. Global nodes the voice reaches keep their own tick (with its stamp
// check) wherever the pull reaches them.
#pragma once

#include <cstdint>

#include "engine/kind.h"
#include "engine/node.h"
#include "engine/voice.h"

namespace exm {

// Per-voice nodes run their compute and keep no stamp (only their own plan
// reaches them, and a compute reads the frame's stamp); global nodes run their
// tick.
struct VoicePlanStep {
  Node* node;
  NodeTick run;  // the kind's compute, or a global node's own tick
};

// How a step runs in a control period (RunVoicePeriods).
struct PeriodStep {
  NodePeriod kernel;  // the kind's period kernel, or null: its compute frame by frame
  // Where the step's inputs come from: `sources[first_source + k]` for input
  // k is the step whose results it reads, or -1 - h for a node whose output
  // holds while the voice lives (a constant), repeated for a period in
  // `held[h]`.
  int32_t first_source;
  // At the first step of a run of steps that read one another's results of
  // the same frame or of the frame before (a feedback loop): one past its last
  // step; the run goes frame by frame through all its steps. 0 elsewhere.
  int32_t group_end;
  int32_t keep_aux;  // 1: the step's aux is kept for each frame (the root, IsActive's inputs)
};

struct VoicePlan {
  int32_t count;
  // 1 when the voice can run a control period at a time: none of its steps is
  // a global node's tick, draws from the shared random sequence or reads more
  // of an input than its out and aux.
  int32_t by_period;
  int32_t root_step;  // the step whose results are the voice's, or -1
  // Steps whose nodes draw from the shared random sequence (on their first
  // ControlTick only). A voice with more than one runs alone, not side by
  // side: step by step across voices would change the order of the draws.
  int32_t drawing_steps;
  PeriodStep* period;  // `count` entries when by_period
  int32_t* sources;
  StereoValue (*held)[kPeriodFrames];
  // A voice whose nodes draw on every frame (noise) splits in two when it
  // can: `ahead`, the plan of the steps no draw reaches, runs a period at a
  // time; the others (`drawn`: `drawn_count` indices into `steps`), the
  // drawing nodes and all that read them, run frame by frame in the manager's
  // walk (RunDrawnFrame), so the draws keep their order. Null otherwise.
  VoicePlan* ahead;
  int32_t* drawn;
  int32_t drawn_count;
  // In an `ahead` plan: its steps whose results the drawn steps read, and
  // their out and aux on each frame of the period, stored by RunVoicePeriods.
  int32_t kept_count;
  int32_t* kept_steps;
  StereoValue (*kept)[2][kPeriodFrames];
  VoicePlanStep steps[1];  // `count` steps
};

// The plan of the subgraph below `root`, in node memory (DeferFree it with the
// voice), or null when the subgraph holds a kind that cannot run from a plan
// (its tick pulls its inputs its own way): such a voice keeps the recursive pull.
VoicePlan* RecordVoicePlan(Node* root);

// A voice to run over a control period, and where its root's output and aux
// on each frame go.
struct VoicePeriodRun {
  Voice* voice;  // its values for the period set
  // The plan to run: the voice's own (`by_period`), or its `ahead` plan.
  const VoicePlan* plan;
  StereoValue* root_out;  // null for an `ahead` plan
  StereoValue* root_aux;
};

// A whole control period of each voice, from its first frame (a ControlTick,
// stamp `first_stamp`): each step runs all its frames before the next (with
// its kind's period kernel, or its compute frame by frame with the inputs of
// each frame put back in place), a feedback loop frame by frame. Voices in a
// row whose plans have the same steps run side by side, up to kMaxPeriodBatch
// at a time: a step for all of them before the next step, with the kind's
// batch kernel where it has one. Gives the same results as kPeriodFrames
// frames of RunVoicePlan for each voice in turn. Leaves the bound voice set
// to any of them.
void RunVoicePeriods(const VoicePeriodRun* runs, int count, int32_t first_stamp);

// Frame `frame` of the period of a split voice whose `ahead` plan has run
// the period: the kept results of the frame put back, then the drawn steps.
void RunDrawnFrame(const VoicePlan& plan, int frame);

// One frame of the voice: every step in order.
inline void RunVoicePlan(const VoicePlan& plan) {
  const VoicePlanStep* step = plan.steps;
  for (const VoicePlanStep* end = step + plan.count; step != end; ++step) step->run(step->node);
}

// Plans on (the default) or off, where every voice is pulled from its root as
// without them; the tests compare the two.
void SetVoicePlans(bool on);
bool VoicePlansOn();

}  // namespace exm
