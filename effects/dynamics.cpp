#include "effects/dynamics.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> DynamicsKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kShaperKind},
      {&kCompressorKind},
  };
  return kKinds;
}

}  // namespace exm
