// Formula programs: expressions and named codes against hand-assembled bytes.
#include <gtest/gtest.h>

#include "song_format/compiler.h"
#include "song_format/formula_code.h"

namespace exm::songfmt {
namespace {

// An expression and the program bytes it must compile to. Each float immediate takes four
// little-endian bytes, so 0.5 (0x3F000000) appears as 00 00 00 3F. Every program ends with 128,
// and even an empty expression gives a one-byte program. A literal −2 becomes one negative
// immediate, while −(2) keeps a positive 2 followed by a separate code.
struct ProgramCase {
  const char* expression;
  std::vector<uint8_t> bytes;
};

const ProgramCase kPrograms[] = {
    {"out = in0 * in0 * in0", {35, 35, 2, 35, 2, 96, 128}},
    {"out = in1 - 0.5", {36, 0x00, 0x00, 0x00, 0x3F, 11, 96, 128}},
    {"v2 = mix(in0, in1, 0.25); out = v2 > 0",
     {35, 36, 0x00, 0x00, 0x80, 0x3E, 18, 98, 66, 0x00, 0x00, 0x00, 0x00, 5, 96, 128}},
    {"out = -in0", {35, 21, 96, 128}},
    {"out = -2", {0x00, 0x00, 0x00, 0xC0, 96, 128}},
    {"out = -(2)", {0x00, 0x00, 0x00, 0x40, 21, 96, 128}},
    {"time = select(gate, until(0.5, 1), last)",
     {41, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F, 20, 60, 19, 97, 128}},
    {"out = (in0 - in1) - (in0 - 1) / 2 % 3",
     {35, 36, 11, 35, 0, 0, 0x80, 0x3F, 11, 0, 0, 0, 0x40, 12, 0, 0, 0x40, 0x40, 15, 11, 96, 128}},
    {"v31 = sq(freq) <= abs(note) | trigger & velocity",
     {37, 26, 38, 22, 10, 40, 39, 7, 8, 127, 128}},
    {"", {128}},
};

// Three ways must agree: expression to bytes, bytes back to an expression that recompiles to the
// same bytes, and the named-code listing assembled back into the same bytes.
TEST(FormulaTest, ExpressionsCompileToTheirCodesAndBack) {
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.expression);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(CompileFormulaExpression(c.expression, &bytes, &error)) << error;
    EXPECT_EQ(bytes, c.bytes);
    const auto text = FormulaToExpression(bytes);
    ASSERT_TRUE(text.has_value());
    std::vector<uint8_t> again;
    ASSERT_TRUE(CompileFormulaExpression(*text, &again, &error)) << *text << ": " << error;
    EXPECT_EQ(again, c.bytes) << *text;
    // The named-code form carries the same program.
    ASSERT_TRUE(AssembleFormulaCode(FormulaToCode(bytes), &again, &error)) << error;
    EXPECT_EQ(again, c.bytes) << FormulaToCode(bytes);
  }
}

TEST(FormulaTest, ProgramsWithoutAnExpressionFormKeepTheirCodes) {
  // A value left on the stack, and a code the engine does not know.
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{35, 128}, std::vector<uint8_t>{43, 96, 128}}) {
    EXPECT_FALSE(FormulaToExpression(bytes).has_value());
    std::vector<uint8_t> again;
    std::string error;
    ASSERT_TRUE(AssembleFormulaCode(FormulaToCode(bytes), &again, &error)) << error;
    EXPECT_EQ(again, bytes);
  }
  // A code with no name is listed as its hex value: 43 is 0x2B.
  EXPECT_EQ(FormulaToCode(std::vector<uint8_t>{43, 96, 128}), "0x2B >out");
}

TEST(FormulaTest, MistakesInExpressions) {
  // Each message is checked as a prefix, because some errors go on with details such as the
  // nearest storable values.
  const std::pair<const char*, const char*> kCases[] = {
      {"out = ", "expression ends early"},
      {"x = 1", "'x' is not a variable to assign to"},
      {"out = sin(1, 2)", "sin takes 1 arguments, not 2"},
      {"out = 1 < 2 < 3", "comparisons do not chain"},
      {"out = (in0", "expected ')'"},
      {"out = foo(1)", "unknown function 'foo'"},
      {"out = 0.1", "0.1 cannot be stored in a formula"},
  };
  for (const auto& [text, message] : kCases) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(CompileFormulaExpression(text, &bytes, &error)) << text;
    EXPECT_EQ(error.rfind(message, 0), 0u) << text << ": " << error;
  }
}

TEST(FormulaTest, ImmediatesMayHoldTheEndByte) {
  // 128.5 is 0x43008000: its second byte is 128, which only ends a program in
  // code position (the length rule is tested with the engine's program checks).
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(CompileFormulaExpression("out = 128.5", &bytes, &error)) << error;
  // Little-endian 0x43008000 gives 00 80 00 43; the 80 (128) at the second byte must not cut the
  // program short.
  ASSERT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x43, 96, 128}));
}

TEST(FormulaTest, DivisionsByAConstantZeroCompileWithAWarning) {
  struct Case {
    const char* expression;
    std::vector<std::string> warnings;  // from the location on
  } const kCases[] = {
      {"out = in0 / 2", {}},
      {"out = in0 / 0",
       {"2:5: warning: f: Formula: byte 5: div by the constant 0 gives an infinity or NaN"}},
      {"v2 = in1 % 0; out = tri(in0, 1) + tri(in1, 0)",
       {"2:5: warning: f: Formula: byte 5: mod by the constant 0 gives an infinity or NaN; "
        "byte 12: tri with the constant peak 1 divides by zero; "
        "byte 18: tri with the constant peak 0 divides by zero"}},
      {"out = tri(in0, 0.5) / (in1 - 0)", {}},
  };
  for (const Case& c : kCases) {
    CompileOptions options;
    options.file = "s";
    const std::string text =
        std::string("x = Add(1, 1)\nf = Formula(1, 1) expr=\"") + c.expression + "\"\n";
    const CompileResult result = CompileSongSource(text, options);
    ASSERT_TRUE(result.ok) << FormatDiagnostics(result.errors);
    // Constant division by zero is only a warning: validation still passes.
    ASSERT_FALSE(ValidateCompiled(result, options).has_value());
    std::vector<std::string> got;
    for (const Diagnostic& d : CompileWarnings(result, options))
      got.push_back(FormatDiagnostic(d).substr(2));
    // Drops the trailing newline that FormatDiagnostic adds.
    for (std::string& w : got) w.pop_back();  // the line end
    EXPECT_EQ(got, c.warnings) << c.expression;
  }
}

}  // namespace
}  // namespace exm::songfmt
