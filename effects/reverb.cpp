#include "effects/reverb.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> ReverbKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kReverbKind, nullptr, InitStateBlock},
  };
  return kKinds;
}

}  // namespace exm
