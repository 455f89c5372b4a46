// The byte-code formula node.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

inline constexpr InputDesc kFormulaInputs[] = {{"in0"}, {"in1"}};

// The program's length decides the parameter words.
inline constexpr KindDesc kFormulaKind{op::kFormula, "Formula", kFormulaInputs,      2, 2,
                                       -1,           {},        ParamCodec::kFormula};

}  // namespace exm
