// Programs of the Formula node: a stack byte code ended by the byte 128. Songs
// write them as expressions ("out = in0 * in0 * in0") or as named codes
// ("in0 in0 mul in0 mul >out"); both translate to the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace exm::songfmt {

constexpr uint8_t kFormulaEnd = 128;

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

// Bytes of the program that starts at the first of `words` (low byte first), up to
// and including the end byte, or -1 when it does not end within `words`.
int MeasureFormulaBytes(std::span<const uint16_t> words);
// The number of parameter words the program occupies, or -1.
int MeasureFormulaWords(std::span<const uint16_t> words);

}  // namespace exm::songfmt
