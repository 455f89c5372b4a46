// Programs of the Formula node: a stack byte code ended by the byte 128. Songs
// write them as expressions ("out = in0 * in0 * in0") or as named codes
// ("in0 in0 mul in0 mul >out"); both translate to the same bytes. The code
// table and the length rule are the engine's (sources/formula_program.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/formula_program.h"

namespace exm::songfmt {

// Statements "target = expression" separated by ';'. Targets: out, time, v2..v31.
// On success `bytes` holds the program including the end byte.
bool CompileFormulaExpression(std::string_view text, std::vector<uint8_t>* bytes,
                              std::string* error);
// Whitespace-separated code names, numbers (immediates) and 0xNN raw bytes.
bool AssembleFormulaCode(std::string_view text, std::vector<uint8_t>* bytes, std::string* error);

// The program (including its end byte) as expression statements, when every code
// has an expression form and the stack is empty after each store; else nullopt.
std::optional<std::string> FormulaToExpression(std::span<const uint8_t> program);
std::string FormulaToCode(std::span<const uint8_t> program);

}  // namespace exm::songfmt
