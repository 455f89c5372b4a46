// The byte-code formula node.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"
#include "sources/formula_program.h"

namespace exm {

inline constexpr InputDesc kFormulaInputs[] = {{"in0"}, {"in1"}};

// The 32 variables fill the node-specific slots: variable k is slot 4 + k.
// Variable 0 becomes the output after each run; variable 1 is the time in
// seconds, advanced by 1/44100 after each run.
struct FormulaFields {
  StereoValue variables[kFormulaVariables];
};
static_assert(EXM_SLOT_OF(FormulaFields, variables) == 4);
static_assert(sizeof(FormulaFields) == sizeof(Node::slots));

// Every program is checked when the song is loaded (sources/formula_program.h).
std::string ValidateFormula(const NodeImage& node);
// A compiler warning for divisions by a constant 0.
std::string WarnFormula(const NodeImage& node);

// True when the program uses the noise operation (or does not end in time).
bool FormulaDrawsNoise(std::span<const uint16_t> params);

// The program's length decides the parameter words.
inline constexpr KindDesc kFormulaKind = [] {
  KindDesc d{
      op::kFormula,        "Formula",       kFormulaInputs, 2, 2, -1, {}, ParamCodec::kFormula, 0,
      MeasureFormulaWords, ValidateFormula, WarnFormula};
  d.draws_noise = FormulaDrawsNoise;
  return d;
}();

}  // namespace exm
