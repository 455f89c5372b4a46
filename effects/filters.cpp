#include "effects/filters.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> FilterKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kBiquadKind},
      {&kStateVariableFilterKind},
      {&kFormantFilterKind},
      {&kThreeBandEqKind},
  };
  return kKinds;
}

}  // namespace exm
