// Programs of the Formula node: a stack byte code on StereoValues, one code
// byte per instruction (an immediate takes four), ended by the byte 128. The
// code table and the length and validity rules here are shared by the node, the
// song loader and the song format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace exm {

inline constexpr uint8_t kFormulaImmediate = 0;  // four bytes: a float32 whose low byte is 0
inline constexpr uint8_t kFormulaEnd = 128;
inline constexpr uint8_t kFormulaFirstLoad = 60;   // 60 + k pushes slot k (64 + v: variable v)
inline constexpr uint8_t kFormulaFirstStore = 96;  // 96 + v pops into variable v
inline constexpr int kFormulaVariables = 32;
// The evaluation stack fills the node's state block.
inline constexpr int kFormulaStackEntries = 19680;

// What one code byte does to the stack. Codes that are not instructions (43-59,
// 61, 62, 129-255) have `valid` false.
struct FormulaCode {
  bool valid;
  int8_t pops;
  int8_t pushes;
  const char* name;  // "in0", "add", ...; variables are named by FormulaVariableName
};
extern const std::array<FormulaCode, 256> kFormulaCodes;
inline const FormulaCode& formula_code(uint8_t code) { return kFormulaCodes[code]; }

// "out", "time", "v2" .. "v31"; -1 for a name that is not a variable.
const char* FormulaVariableName(int variable);
int FormulaVariableIndex(std::string_view name);
// The code byte named `name` (not variables, immediates or the end), or -1.
int FormulaCodeByName(std::string_view name);

// Byte k of a program stored in parameter words, low byte first.
inline uint8_t formula_byte(std::span<const uint16_t> words, size_t k) {
  return static_cast<uint8_t>(words[k / 2] >> (8 * (k % 2)));
}

// Bytes of the program that starts at the first of `words`, up to and including
// the end byte, or -1 when it does not end within `words`.
int MeasureFormulaBytes(std::span<const uint16_t> words);
// The parameter words the program occupies, or -1.
int MeasureFormulaWords(std::span<const uint16_t> words);

// Empty when the program at the start of `words` is valid: only known codes, the
// stack between empty and kFormulaStackEntries entries at every instruction,
// and an end byte within `words`. Otherwise the reason, naming the byte offset.
std::string CheckFormulaProgram(std::span<const uint16_t> words);

// The places where a valid program divides by a constant 0 on every run (`div`
// or `mod` by 0, `tri` with the peak 0 or 1), each naming its byte offset.
std::vector<std::string> FormulaZeroDivisions(std::span<const uint16_t> words);

}  // namespace exm
