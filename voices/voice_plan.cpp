#include "voices/voice_plan.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

bool plans_on = true;

// Walks the subgraph as the pull does: a node is entered once (its stamp
// would stop a second pull), its inputs are pulled in its kind's order, then it
// computes. Kinds without a stamp compute at every pull.
class Recorder {
 public:
  Recorder(std::vector<VoicePlanStep>& steps, std::vector<const Node*>& seen)
      : steps_(steps), seen_(seen) {
    steps_.clear();
    seen_.clear();
  }

  bool pull(Node* node) {
    if (node->opcode == op::kConstant) return true;  // its tick does nothing
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (node->is_global != 0) {
      // Its own tick, at every place the pull reaches it, as without a plan.
      steps_.push_back({node, node->tick});
      return true;
    }
    if (kind.compute == nullptr) return false;
    if (!kind.pull.stamped) {
      steps_.push_back({node, kind.compute});
      return true;
    }
    if (entered(node)) return true;
    if (kind.pull.last_to_first) {
      for (int k = node->input_count - 1; k >= 0; --k) {
        if (!pull(node->inputs[k])) return false;
      }
    } else {
      for (int k = 0; k < kind.pull.first_inputs; ++k) {
        if (!pull(node->inputs[k])) return false;
      }
    }
    steps_.push_back({node, kind.compute});
    return true;
  }

 private:
  // True when the node was entered before; marks it otherwise.
  bool entered(Node* node) {
    for (const Node* seen : seen_) {
      if (seen == node) return true;
    }
    seen_.push_back(node);
    return false;
  }

  std::vector<VoicePlanStep>& steps_;
  std::vector<const Node*>& seen_;
};

}  // namespace

VoicePlan* RecordVoicePlan(Node* root) {
  if (!plans_on) return nullptr;
  // Kept between voices so that a voice start allocates only its plan.
  static thread_local std::vector<VoicePlanStep> steps;
  static thread_local std::vector<const Node*> seen;
  if (!Recorder(steps, seen).pull(root)) return nullptr;
  const size_t count = steps.size();
  auto* plan = static_cast<VoicePlan*>(AllocateBlock(
      offsetof(VoicePlan, steps) + std::max<size_t>(count, 1) * sizeof(VoicePlanStep)));
  plan->count = static_cast<int32_t>(count);
  std::memcpy(plan->steps, steps.data(), count * sizeof(VoicePlanStep));
  return plan;
}

void SetVoicePlans(bool on) { plans_on = on; }
bool VoicePlansOn() { return plans_on; }

}  // namespace exm
