#include "sources/formula.h"

#include "engine/kind_families.h"

namespace exm {

std::string ValidateFormula(const NodeImage& node) { return CheckFormulaProgram(node.params); }

// Described, not built yet: the loader rejects songs that use these kinds.
std::span<const KindEntry> FormulaKinds() {
  static constexpr KindEntry kKinds[] = {
      {&kFormulaKind, nullptr, InitStateBlock},
  };
  return kKinds;
}

}  // namespace exm
