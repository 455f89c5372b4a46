#include "sources/step_gate.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> StepGateKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kStepGateKind},
  };
  return kKinds;
}

}  // namespace exm
