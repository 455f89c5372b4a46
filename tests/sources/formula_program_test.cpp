// Formula programs as the loader checks them: lengths and rejected programs.
#include "sources/formula_program.h"

#include <gtest/gtest.h>

#include <vector>

namespace exm {
namespace {

// Packs bytes into little-endian 16-bit words: byte k is the low half and byte k+1 the high half,
// so {35, 43} becomes 0x2B23; an odd last byte gets a zero high half.
std::vector<uint16_t> words_of(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> words;
  for (size_t k = 0; k < bytes.size(); k += 2)
    words.push_back(
        static_cast<uint16_t>(bytes[k] | (k + 1 < bytes.size() ? bytes[k + 1] << 8 : 0)));
  return words;
}

struct ProgramCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message;  // empty: valid
};

// Offsets in the messages count bytes of the packed stream from 0, so in "code 43" the bad code is
// byte 1 because 35 comes before it. The "no end byte" offset equals the program's byte length.
const ProgramCase kPrograms[] = {
    {"only the end", {128}, ""},
    {"input cubed", {35, 35, 2, 35, 2, 96, 128}, ""},
    {"value left on the stack", {35, 36, 128}, ""},
    {"immediate holding 128", {0x00, 0x80, 0x00, 0x43, 96, 128}, ""},
    {"three operands", {35, 36, 31, 18, 35, 36, 63, 19, 1, 127, 128}, ""},
    {"code 43", {35, 43, 96, 128}, "byte 1: 43 is not a formula code"},
    {"code 59", {59, 128}, "byte 0: 59 is not a formula code"},
    {"code 61", {61, 96, 128}, "byte 0: 61 is not a formula code"},
    {"code 62", {35, 62, 128}, "byte 1: 62 is not a formula code"},
    {"code 200", {35, 96, 200, 128}, "byte 2: 200 is not a formula code"},
    {"add on one value", {35, 1, 96, 128}, "byte 1: add needs 2 stack entries, the stack holds 1"},
    {"mix on two values",
     {35, 35, 18, 96, 128},
     "byte 2: mix needs 3 stack entries, the stack holds 2"},
    {"negate nothing", {21, 128}, "byte 0: neg needs 1 stack entries, the stack holds 0"},
    {"store from empty",
     {35, 96, 97, 128},
     "byte 2: >time needs 1 stack entries, the stack holds 0"},
    {"no end byte",
     {35, 96, 35, 96},
     "byte 4: the program has no end byte (128) within the node's words"},
    {"immediate cut off", {35, 96, 0x00, 0x00}, "byte 2: the immediate runs past the node's words"},
    {"end byte inside an immediate only",
     {0x00, 0x80, 0x80, 0x80},
     "byte 4: the program has no end byte (128) within the node's words"},
};

// Each case's expected message must match the checker's whole text exactly; the case name only
// labels a failure.
TEST(FormulaProgramTest, ChecksEveryProgram) {
  for (const ProgramCase& c : kPrograms) {
    EXPECT_EQ(CheckFormulaProgram(words_of(c.bytes)), c.message) << c.name;
  }
}

TEST(FormulaProgramTest, StackDepthLimit) {
  // kFormulaStackEntries pushes fit; one more does not.
  std::vector<uint8_t> bytes(kFormulaStackEntries, 35);
  bytes.push_back(128);
  EXPECT_EQ(CheckFormulaProgram(words_of(bytes)), "");
  bytes.back() = 36;
  bytes.push_back(128);
  EXPECT_EQ(CheckFormulaProgram(words_of(bytes)),
            "byte 19680: in1 grows the stack past 19680 entries");
}

TEST(FormulaProgramTest, MeasuresToTheEndByteInCodePosition) {
  struct Case {
    std::vector<uint16_t> words;
    int bytes;
    int words_used;
  } const kCases[] = {
      {{0x8000, 0x4300, 0x8060, 0x1234}, 6, 3},  // 128 inside the immediate does not end it
      {{0x0080}, 1, 1},
      {{0x2323, 0x8002}, 4, 2},
      {{0x0023, 0x0000}, -1, -1},
      {{}, -1, -1},
  };
  // The byte count runs through the end byte (0x2323, 0x8002 gives 23 23 02 80, so 4 bytes). The
  // word count rounds it up to whole words, so 1 byte takes 1 word. Without an end byte in code
  // position, empty input included, both return -1.
  for (const Case& c : kCases) {
    EXPECT_EQ(MeasureFormulaBytes(c.words), c.bytes);
    EXPECT_EQ(MeasureFormulaWords(c.words), c.words_used);
  }
}

}  // namespace
}  // namespace exm
