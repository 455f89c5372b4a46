#include "sources/samples.h"

#include "engine/kind_families.h"

namespace exm {

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> SampleKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kGmSampleKind},
      {&kSpeechKind},
      {&kSamplePlayerKind},
  };
  return kKinds;
}

}  // namespace exm
