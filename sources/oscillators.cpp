#include "sources/oscillators.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> OscillatorKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kLfoKind},
      {&kUnisonOscillatorKind},
  };
  return kKinds;
}

}  // namespace exm
