#include "effects/delays.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> DelayKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kDelayKind, nullptr, InitDelayBuffer},
      {&kFeedbackDelayKind, nullptr, InitDelayBuffer},
      {&kLinearDelayKind, nullptr, InitDelayBuffer},
  };
  return kKinds;
}

}  // namespace exm
