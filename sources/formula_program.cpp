/*
 * Builds the 256-entry code table, giving each byte's validity, pops, pushes and name, and answers
 * name lookups from the same arrays. MeasureFormulaBytes, CheckFormulaProgram and
 * FormulaZeroDivisions each walk a program through formula_byte. They step four bytes over an
 * immediate and one over any other code. The checker tracks stack depth against the table, and the
 * zero-division scan tracks which entries are known immediates.
 */
#include "sources/formula_program.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <optional>
#include <vector>

namespace exm {
namespace {

// One named instruction and its stack effect; make_code_table copies these into the table, and
// FormulaCodeByName searches them in order.
struct NamedCode {
  uint8_t code;
  int8_t pops;
  int8_t pushes;
  const char* name;
};

// Every instruction but the immediate, the variable loads and the stores.
constexpr NamedCode kNamedCodes[] = {
    {1, 2, 1, "add"},     {2, 2, 1, "mul"},       {3, 2, 1, "eq"},        {4, 2, 1, "ne"},
    {5, 2, 1, "gt"},      {6, 2, 1, "ge"},        {7, 2, 1, "and"},       {8, 2, 1, "or"},
    {9, 2, 1, "lt"},      {10, 2, 1, "le"},       {11, 2, 1, "sub"},      {12, 2, 1, "div"},
    {13, 2, 1, "min"},    {14, 2, 1, "max"},      {15, 2, 1, "mod"},      {16, 2, 1, "tri"},
    {17, 2, 1, "ltsign"}, {18, 3, 1, "mix"},      {19, 3, 1, "select"},   {20, 2, 1, "until"},
    {21, 1, 1, "neg"},    {22, 1, 1, "abs"},      {23, 1, 1, "sqrt"},     {24, 1, 1, "ceil"},
    {25, 1, 1, "floor"},  {26, 1, 1, "sq"},       {27, 1, 1, "cos"},      {28, 1, 1, "sin"},
    {29, 1, 1, "exp2"},   {30, 1, 1, "log2"},     {31, 0, 1, "noise"},    {32, 0, 1, "pi"},
    {33, 0, 1, "tau"},    {34, 0, 1, "tautime"},  {35, 0, 1, "in0"},      {36, 0, 1, "in1"},
    {37, 0, 1, "freq"},   {38, 0, 1, "note"},     {39, 0, 1, "velocity"}, {40, 0, 1, "trigger"},
    {41, 0, 1, "gate"},   {42, 0, 1, "reserved"}, {60, 0, 1, "last"},     {63, 0, 1, "aux"},
};

constexpr std::array<const char*, kFormulaVariables> kVariableNames = {
    "out", "time", "v2",  "v3",  "v4",  "v5",  "v6",  "v7",  "v8",  "v9",  "v10",
    "v11", "v12",  "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21",
    "v22", "v23",  "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31",
};

constexpr std::array<const char*, kFormulaVariables> kStoreNames = {
    ">out", ">time", ">v2",  ">v3",  ">v4",  ">v5",  ">v6",  ">v7",  ">v8",  ">v9",  ">v10",
    ">v11", ">v12",  ">v13", ">v14", ">v15", ">v16", ">v17", ">v18", ">v19", ">v20", ">v21",
    ">v22", ">v23",  ">v24", ">v25", ">v26", ">v27", ">v28", ">v29", ">v30", ">v31",
};

// Every byte starts invalid, so codes named nowhere, such as 61, 62 or those above 128, stay
// invalid. Loads fill 64 to 95 and stores 96 to 127: variable 5 loads with 69 and stores with 101.
// Codes 60 and 63 come from kNamedCodes.
constexpr std::array<FormulaCode, 256> make_code_table() {
  std::array<FormulaCode, 256> table{};
  for (FormulaCode& c : table) c = {false, 0, 0, nullptr};
  table[kFormulaImmediate] = {true, 0, 1, "immediate"};
  for (const NamedCode& c : kNamedCodes) table[c.code] = {true, c.pops, c.pushes, c.name};
  for (int v = 0; v < kFormulaVariables; ++v) {
    table[kFormulaFirstLoad + 4 + v] = {true, 0, 1, kVariableNames[v]};
    table[kFormulaFirstStore + v] = {true, 1, 0, kStoreNames[v]};
  }
  table[kFormulaEnd] = {true, 0, 0, "end"};
  return table;
}

}  // namespace

// constinit demands constant initialisation, so the table is complete before any dynamic
// initialiser can call formula_code.
constinit const std::array<FormulaCode, 256> kFormulaCodes = make_code_table();

const char* FormulaVariableName(int variable) {
  return variable >= 0 && variable < kFormulaVariables ? kVariableNames[variable] : nullptr;
}

int FormulaVariableIndex(std::string_view name) {
  for (int v = 0; v < kFormulaVariables; ++v)
    if (name == kVariableNames[v]) return v;
  return -1;
}

int FormulaCodeByName(std::string_view name) {
  for (const NamedCode& c : kNamedCodes)
    if (name == c.name) return c.code;
  return -1;
}

// Walks without checking codes, so only the end byte and immediates matter. An immediate at byte
// 0, then add, then the end at byte 5 measures 6 bytes. An immediate whose bytes jump past the
// words ends the loop with -1.
int MeasureFormulaBytes(std::span<const uint16_t> words) {
  const size_t total = words.size() * 2;
  for (size_t k = 0; k < total;) {
    const uint8_t code = formula_byte(words, k);
    if (code == kFormulaEnd) return static_cast<int>(k + 1);
    k += code == kFormulaImmediate ? 4 : 1;
  }
  return -1;
}

int MeasureFormulaWords(std::span<const uint16_t> words) {
  const int bytes = MeasureFormulaBytes(words);
  // Rounds up, since the end byte may sit in the low half of the last word: 6 bytes take 3 words,
  // 7 take 4.
  return bytes < 0 ? -1 : (bytes + 1) / 2;
}

std::string CheckFormulaProgram(std::span<const uint16_t> words) {
  const size_t total = words.size() * 2;
  int depth = 0;
  for (size_t k = 0; k < total;) {
    const uint8_t code = formula_byte(words, k);
    if (code == kFormulaEnd) return {};
    const FormulaCode& c = kFormulaCodes[code];
    if (!c.valid) return fmt::format("byte {}: {} is not a formula code", k, code);
    // Without this, a truncated immediate would jump k past the words and be reported as a missing
    // end byte.
    if (code == kFormulaImmediate && k + 4 > total)
      return fmt::format("byte {}: the immediate runs past the node's words", k);
    if (depth < c.pops)
      return fmt::format("byte {}: {} needs {} stack entries, the stack holds {}", k, c.name,
                         c.pops, depth);
    depth += c.pushes - c.pops;
    if (depth > kFormulaStackEntries)
      return fmt::format("byte {}: {} grows the stack past {} entries", k, c.name,
                         kFormulaStackEntries);
    k += code == kFormulaImmediate ? 4 : 1;
  }
  return fmt::format("byte {}: the program has no end byte (128) within the node's words", total);
}

// Simulates the stack, keeping a value only for entries an immediate pushed. It stops quietly at
// the end byte or at the first invalid code, underflow or truncated immediate, leaving those to
// the checker.
std::vector<std::string> FormulaZeroDivisions(std::span<const uint16_t> words) {
  std::vector<uint8_t> program(2 * words.size());
  for (size_t k = 0; k < program.size(); ++k) program[k] = formula_byte(words, k);
  // The stack, with the value of each entry that is an immediate.
  std::vector<std::optional<float>> stack;
  std::vector<std::string> found;
  for (size_t k = 0; k < program.size(); ++k) {
    const uint8_t code = program[k];
    if (code == kFormulaEnd) break;
    const FormulaCode& c = formula_code(code);
    if (!c.valid || static_cast<int>(stack.size()) < c.pops) break;
    if (code == kFormulaImmediate) {
      if (k + 4 > program.size()) break;
      // Low byte first, as formula_byte orders the words; the first byte is the code byte 0, so
      // the float's lowest byte is 0.
      const uint32_t bits = program[k] | (program[k + 1] << 8) | (program[k + 2] << 16) |
                            (static_cast<uint32_t>(program[k + 3]) << 24);
      // A denormal reads as zero under the render mode.
      stack.push_back((bits & 0x7F800000u) == 0 ? 0.0f : std::bit_cast<float>(bits));
      k += 3;
      continue;
    }
    // b is the top entry, the divisor of div and mod and the peak of tri. An empty optional never
    // equals 0.0f, so only an immediate operand can warn.
    const std::optional<float> b = c.pops > 0 ? stack.back() : std::nullopt;
    if ((code == 12 || code == 15) && b == 0.0f)
      found.push_back(
          fmt::format("byte {}: {} by the constant 0 gives an infinity or NaN", k, c.name));
    if (code == 16 && (b == 0.0f || b == 1.0f))
      found.push_back(fmt::format("byte {}: tri with the constant peak {} divides by zero", k,
                                  *b == 0.0f ? 0 : 1));
    // Every result is unknown, even from constants: two immediate zeros added and then used as a
    // divisor are not flagged.
    stack.resize(stack.size() - c.pops);
    for (int p = 0; p < c.pushes; ++p) stack.push_back(std::nullopt);
  }
  return found;
}

}  // namespace exm
