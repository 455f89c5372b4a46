// The byte-code formula node.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"
#include "sources/formula_program.h"

namespace exm {

inline constexpr InputDesc kFormulaInputs[] = {{"in0"}, {"in1"}};

// Every program is checked when the song is loaded (sources/formula_program.h).
std::string ValidateFormula(const NodeImage& node);

// The program's length decides the parameter words.
inline constexpr KindDesc kFormulaKind{
    op::kFormula,        "Formula",      kFormulaInputs, 2, 2, -1, {}, ParamCodec::kFormula, 0,
    MeasureFormulaWords, ValidateFormula};

}  // namespace exm
