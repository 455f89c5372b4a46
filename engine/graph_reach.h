// What the global graph's plans share about where the pull goes: the nodes a
// pull other than a plan's own steps may reach, and which nodes a plan runs by
// their own tick.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/node.h"

namespace exm {

// The nodes that a pull other than the plan's own steps may reach during a
// frame: everything below a node that runs its own tick (a ChannelRoot pulls
// its channel, a voice manager its inputs and, through its voices, every
// global node a voice reads), found through the node records and, below a
// voice's words, through the graph image. Taken wide: every input counts,
// pulled or not.
class ReachedElsewhere {
 public:
  explicit ReachedElsewhere(const EngineState& e);

  void add_inputs_of(const Node* node);
  bool contains(const Node* node) const { return reached_.count(node) != 0; }

 private:
  struct Item {
    const Node* node;  // null: the graph word `word`
    uint32_t word;
  };

  void push_inputs(const Node* node);
  void visit_word(uint32_t w);

  const EngineState& e_;
  std::vector<uint8_t> word_seen_;
  std::unordered_set<const Node*> reached_;
  std::vector<Item> stack_;
};

// Whether a plan runs the node by its own tick instead of its kind's compute:
// kinds whose tick pulls its own way, and kinds without a stamp.
bool RunsOwnTick(const Node* node);

}  // namespace exm
