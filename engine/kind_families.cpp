/*
 * Registers the arithmetic, plumbing and voice kind families, in that order.
 */
#include "engine/kind_families.h"

namespace exm {

void RegisterKindFamilies() {
  RegisterArithmeticKinds();
  RegisterPlumbingKinds();
  RegisterVoiceKinds();
}

}  // namespace exm
