// A voice's evaluation order, recorded when the voice starts: the order in
// which the depth-first pull from the voice's root computes its nodes, kept as
// a flat list of steps that runs each frame without stamp checks, recursion or
// constants. Global nodes the voice reaches keep their own tick (with its stamp
// check) wherever the pull reaches them.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace exm {

// Per-voice nodes run their compute and keep no stamp (only their own plan
// reaches them, and a compute reads the frame's stamp); global nodes run their
// tick.
struct VoicePlanStep {
  Node* node;
  NodeTick run;  // the kind's compute, or a global node's own tick
};

struct VoicePlan {
  int32_t count;
  VoicePlanStep steps[1];  // `count` steps
};

// The plan of the subgraph below `root`, in node memory (DeferFree it with the
// voice), or null when the subgraph holds a kind that cannot run from a plan
// (its tick pulls its inputs its own way): such a voice keeps the recursive pull.
VoicePlan* RecordVoicePlan(Node* root);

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
