#include "engine/graph_plan.h"

#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/graph_reach.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

bool plans_on = true;

// A node being entered: the step that enters it (none when it is not
// checked) and the next of its inputs in its kind's pull order.
struct Entering {
  Node* node;
  size_t enter_step;
  bool checked;
  int next;
};

constexpr size_t kNoStep = ~size_t{0};

// The steps of the pull from each of `roots` in turn. A node in `checked`
// (null: every node) keeps its stamp check; any other is computed where the
// pull would compute it, without an entering step.
void Record(std::span<Node* const> roots, const ReachedElsewhere* checked,
            std::vector<GraphPlanStep>& steps, std::vector<const Node*>& own_ticks) {
  std::unordered_set<const Node*> entered;
  std::vector<Entering> stack;

  // Adds the step of a pull of `node`; a node whose inputs are walked first
  // goes on the stack, with its entering step if it is checked.
  auto pull = [&](Node* node) {
    if (node == nullptr || node->opcode == op::kConstant) return;  // its tick does nothing
    if (RunsOwnTick(node)) {
      // Its own tick at every place the pull reaches it, as without a plan:
      // it pulls what it decides to (a kind without a stamp pulls nothing).
      steps.push_back({node, node->tick, 0, 0});
      own_ticks.push_back(node);
      return;
    }
    if (!entered.insert(node).second) return;  // its stamp stops a second pull
    if (checked == nullptr || checked->contains(node)) {
      stack.push_back({node, steps.size(), true, 0});
      steps.push_back({node, nullptr, 0, 0});
    } else {
      stack.push_back({node, kNoStep, false, 0});
    }
  };

  for (Node* root : roots) {
    pull(root);
    while (!stack.empty()) {
      Entering& top = stack.back();
      Node* const node = top.node;
      const KindInfo& kind = OpcodeTable[node->opcode];
      const int count = kind.pull.last_to_first ? node->input_count : kind.pull.first_inputs;
      if (top.next < count) {
        const int k = kind.pull.last_to_first ? count - 1 - top.next : top.next;
        ++top.next;
        pull(node->inputs[k]);  // may push, so `top` is not used after it
        continue;
      }
      const size_t enter = top.enter_step;
      const bool node_checked = top.checked;
      stack.pop_back();
      if (!node_checked) {
        steps.push_back({node, kind.compute, 0, 0});
      } else if (steps.size() == enter + 1) {
        // No input has a step: enter and compute in one.
        steps[enter] = {node, kind.compute, 1, 0};
      } else {
        steps.push_back({node, kind.compute, 0, 0});
        steps[enter].skip = static_cast<int32_t>(steps.size() - enter);
      }
    }
  }
}

}  // namespace

ReachedElsewhere::ReachedElsewhere(const EngineState& e) : e_(e), word_seen_(e.end_word, 0) {}

void ReachedElsewhere::add_inputs_of(const Node* node) {
  push_inputs(node);
  while (!stack_.empty()) {
    const Item item = stack_.back();
    stack_.pop_back();
    if (item.node != nullptr) {
      if (item.node->opcode == op::kConstant || !reached_.insert(item.node).second) continue;
      push_inputs(item.node);
    } else {
      visit_word(item.word);
    }
  }
}

// A node's inputs: their records, or for an input without one (a voice's
// word, built per voice) its word in the image.
void ReachedElsewhere::push_inputs(const Node* node) {
  for (int k = 0; k < node->input_count; ++k) {
    if (node->inputs[k] != nullptr) {
      stack_.push_back({node->inputs[k], 0});
    } else {
      const size_t at = static_cast<size_t>(node->index) + 1 + static_cast<size_t>(k);
      if (at < e_.graph.size()) stack_.push_back({nullptr, e_.graph[at]});
    }
  }
}

void ReachedElsewhere::visit_word(uint32_t w) {
  if (w >= e_.first_constant_word || w >= word_seen_.size() || word_seen_[w] != 0) return;
  word_seen_[w] = 1;
  const NodeWord word{e_.graph[w]};
  if (word.is_global() && e_.NodeTable != nullptr && e_.NodeTable[w] != nullptr) {
    stack_.push_back({e_.NodeTable[w], 0});
    return;
  }
  for (int k = 0; k < word.input_count(); ++k) stack_.push_back({nullptr, e_.graph[w + 1 + k]});
}

void LinkPlainSteps(std::vector<GraphPlanStep>& steps) {
  for (size_t k = steps.size(); k-- > 0;) {
    const bool last = k + 1 == steps.size();
    steps[k].plain = steps[k].skip != 0 ? 0 : (last ? 0 : steps[k + 1].plain) + 1;
  }
}

bool RunsOwnTick(const Node* node) {
  const KindInfo& kind = OpcodeTable[node->opcode];
  return kind.compute == nullptr || !kind.pull.stamped;
}

GraphPlan RecordGraphPlan(std::span<Node* const> roots) {
  GraphPlan plan;
  std::vector<const Node*> own_ticks;
  // First with every check, to find the nodes that run their own tick; then
  // again, checking only what their pulls may reach.
  Record(roots, nullptr, plan.steps, own_ticks);
  ReachedElsewhere reached(engine());
  for (const Node* node : own_ticks) reached.add_inputs_of(node);
  plan.steps.clear();
  own_ticks.clear();
  Record(roots, &reached, plan.steps, own_ticks);
  LinkPlainSteps(plan.steps);
  return plan;
}

void SetGraphPlans(bool on) { plans_on = on; }
bool GraphPlansOn() { return plans_on; }

}  // namespace exm
