#include "engine/graph_plan.h"

#include <unordered_set>

#include "engine/opcode_table.h"

namespace exm {
namespace {

bool plans_on = true;

// A node being entered: the step that enters it and the next of its inputs
// in its kind's pull order.
struct Entering {
  Node* node;
  size_t enter_step;
  int next;
};

}  // namespace

GraphPlan RecordGraphPlan(std::span<Node* const> roots) {
  GraphPlan plan;
  std::vector<GraphPlanStep>& steps = plan.steps;
  std::unordered_set<const Node*> entered;
  std::vector<Entering> stack;

  // Adds the step of a pull of `node`; a node whose inputs are walked first
  // gets its entering step and goes on the stack.
  auto pull = [&](Node* node) {
    if (node == nullptr || node->opcode == op::kConstant) return;  // its tick does nothing
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (kind.compute == nullptr || !kind.pull.stamped) {
      // Its own tick at every place the pull reaches it, as without a plan:
      // it pulls what it decides to (a kind without a stamp pulls nothing).
      steps.push_back({node, node->tick, 0});
      return;
    }
    if (!entered.insert(node).second) return;  // its stamp stops a second pull
    stack.push_back({node, steps.size(), 0});
    steps.push_back({node, nullptr, 0});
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
      stack.pop_back();
      if (steps.size() == enter + 1) {
        // No input has a step: enter and compute in one.
        steps[enter] = {node, kind.compute, 1};
      } else {
        steps.push_back({node, kind.compute, 0});
        steps[enter].skip = static_cast<int32_t>(steps.size() - enter);
      }
    }
  }
  return plan;
}

void SetGraphPlans(bool on) { plans_on = on; }
bool GraphPlansOn() { return plans_on; }

}  // namespace exm
