// The global graph's evaluation order, recorded once when a render starts: the
// order in which the depth-first pull from the root (or from a list of nodes,
// for a channel set of a parallel render) computes the global nodes, kept as a
// flat list of steps that runs each frame without recursion. It reproduces the
// pull exactly. Kinds whose tick decides which inputs it pulls (ChannelRoot,
// VoiceManager, Speech) keep their tick as one step and are pulled by it, each
// to the depth of what lies below it; so do kinds without a stamp. A node such
// a tick may reach (through a voice, for one) keeps its stamp: it is checked
// and set where the pull would first enter the node, and when it already holds
// the frame the steps of its inputs and its compute are passed over, as the
// pull would return at once. Any other node is reached by the plan alone, once
// a frame, so it is computed where the pull computes it with no check (and its
// stamp is left as it is).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/node.h"

namespace exm {

struct GraphPlanStep {
  Node* node;
  // The kind's compute, or the node's own tick for kinds that pull their own
  // way and kinds without a stamp; null for a step that only enters its node.
  NodeTick run;
  // 0: `run` is called. Otherwise the node's stamp is checked first: when it
  // holds the frame, this step and the `skip - 1` after it are passed over;
  // else the stamp is set and `run`, if any, is called.
  int32_t skip;
  // The steps without a check from this one on (0 for a step with one), so
  // that a run of them goes without looking at `skip`.
  int32_t plain = 0;
};

struct GraphPlan {
  std::vector<GraphPlanStep> steps;
};

// The plan of the pull from each of `roots` in turn. Records without
// recursion, so a graph of any depth needs no deep stack.
GraphPlan RecordGraphPlan(std::span<Node* const> roots);

// Sets each step's `plain` from the steps' `skip`.
void LinkPlainSteps(std::vector<GraphPlanStep>& steps);

// One frame of the plan, `stamp` being the frame's stamp.
inline void RunGraphPlan(const GraphPlan& plan, int32_t stamp) {
  const GraphPlanStep* step = plan.steps.data();
  const GraphPlanStep* const end = step + plan.steps.size();
  while (step != end) {
    if (step->plain != 0) {
      const GraphPlanStep* const stop = step + step->plain;
      do {
        step->run(step->node);
      } while (++step != stop);
      continue;
    }
    Node* const node = step->node;
    if (node->stamp == stamp) {
      step += step->skip;
      continue;
    }
    node->stamp = stamp;
    if (step->run != nullptr) step->run(node);
    ++step;
  }
}

// Plans on (the default) or off, where every frame pulls from the root by
// recursion as without them; the tests compare the two.
void SetGraphPlans(bool on);
bool GraphPlansOn();

}  // namespace exm
