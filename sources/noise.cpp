#include "sources/noise.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> NoiseKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kNoiseKind},
  };
  return kKinds;
}

}  // namespace exm
