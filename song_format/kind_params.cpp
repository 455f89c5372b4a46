/*
 * Translates a node kind's parameter words to and from named clauses such as keys=0..127,
 * gate="x..x" or expr="out = ...". EncodeParams chooses a path by the kind's codec. A lone
 * params=[...] gives raw words, and StepGate and Formula kinds use their own packers. Any other
 * kind starts from its described default value, takes the codec's special clauses in
 * encode_special, applies the rest through the field table in apply_field, and splits the value
 * into words. DecodeParams runs the same paths in reverse, then re-encodes its clauses and returns
 * them only when they give back the input words, else one raw params=[...] clause.
 */
#include "song_format/kind_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "engine/opcode_table.h"
#include "song_format/formula_code.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

using Field = ParamField;

// The kind's described parameter fields (none for an unknown opcode).
std::span<const ParamField> fields_of(int opcode) {
  // Each table lookup first calls InitOpcodeTable so the table is filled before it is read.
  InitOpcodeTable();
  const KindDesc* desc = OpcodeTable[opcode].desc;
  return desc ? desc->fields : std::span<const ParamField>();
}

ParamCodec codec_of(int opcode) {
  InitOpcodeTable();
  const KindDesc* desc = OpcodeTable[opcode].desc;
  // A kind without a description is treated as a plain field kind.
  return desc ? desc->codec : ParamCodec::kFields;
}

std::string kind_name(int opcode) {
  InitOpcodeTable();
  // An unnamed kind prints as "opcode 42" for opcode 42.
  return OpcodeTable[opcode].name ? OpcodeTable[opcode].name : fmt::format("opcode {}", opcode);
}

// Fills the error with message, hint and the clause's location and returns false, so a check can
// end with return fail(...).
bool fail(ParamError* error, const Clause& c, std::string message, std::string hint = "") {
  *error = {std::move(message), std::move(hint), c.loc};
  return false;
}

// Only number clauses parse; an identifier or string gives nullopt even when its text looks
// numeric.
std::optional<int64_t> clause_integer(const Clause& c) {
  if (c.value.kind != ClauseValue::kNumber) return std::nullopt;
  return ParseIntegerText(c.value.text);
}

// Splits a value of `count` words (low word first) and joins it back.
void put_value(uint64_t value, int count, std::vector<uint16_t>* words) {
  // Word k takes bits 16k to 16k+15, so 0x12345678 with count 2 gives 0x5678, then 0x1234;
  // get_value reads at most four words back.
  for (int k = 0; k < count; ++k) words->push_back(static_cast<uint16_t>(value >> (16 * k)));
}
uint64_t get_value(std::span<const uint16_t> words) {
  uint64_t v = 0;
  for (size_t k = 0; k < words.size() && k < 4; ++k)
    v |= static_cast<uint64_t>(words[k]) << (16 * k);
  return v;
}

// These builders leave the location empty, since decoded clauses have no source position.
Clause named(std::string name) { return Clause{std::move(name), {}, {}}; }
Clause with_number(std::string name, int64_t value) {
  return Clause{std::move(name), {ClauseValue::kNumber, std::to_string(value)}, {}};
}
Clause with_hex(std::string name, uint64_t value) {
  return Clause{std::move(name), {ClauseValue::kNumber, fmt::format("0x{:X}", value)}, {}};
}
Clause with_ident(std::string name, std::string value) {
  return Clause{std::move(name), {ClauseValue::kIdent, std::move(value)}, {}};
}
Clause with_string(std::string name, std::string value) {
  return Clause{std::move(name), {ClauseValue::kString, std::move(value)}, {}};
}

// The extra names come first, then each field name not already in the list, in table order.
std::vector<std::string> field_names(int opcode, std::vector<std::string> extra) {
  for (const Field& f : fields_of(opcode))
    if (std::find(extra.begin(), extra.end(), f.name) == extra.end()) extra.push_back(f.name);
  return extra;
}

// Applies one clause to `value` by the field table; false with an error when the
// clause does not fit.
bool apply_field(const Field& f, const Clause& c, int opcode, uint64_t* value, ParamError* error) {
  // The mask is the field's width mask moved to its shift. A flag stores 1, an int stores its
  // value minus the offset (offset 1 and "4" store 3), and a named value stores its table raw.
  const uint64_t mask = static_cast<uint64_t>(f.mask()) << f.shift;
  int64_t raw = 0;
  if (f.type == Field::kFlag) {
    if (c.value.kind != ClauseValue::kNone)
      return fail(error, c, fmt::format("'{}' is a flag and takes no value", f.name),
                  fmt::format("write just '{}'", f.name));
    raw = 1;
  } else if (f.type == Field::kInt) {
    const auto v = clause_integer(c);
    if (!v) return fail(error, c, fmt::format("'{}' needs a whole number", f.name));
    if (*v < f.min || *v > f.max)
      return fail(error, c,
                  fmt::format("{} {}={} is out of range {} to {}", kind_name(opcode), f.name, *v,
                              f.min, f.max));
    raw = *v - f.offset;
  } else {
    bool found = false;
    std::vector<std::string> choices;
    // The loop runs over every name to collect the list for the error message; when a name appears
    // twice, the later entry's raw wins.
    for (const ValueName& n : f.names) {
      choices.push_back(n.name);
      if (c.value.text == n.name) {
        raw = n.raw;
        found = true;
      }
    }
    if (!found && f.numeric) {
      // The numeric fallback takes 0 to 2^width - 1, so a 3-bit field accepts 0 to 7.
      if (const auto v = clause_integer(c); v && *v >= 0 && *v < (1ll << f.width)) {
        raw = *v;
        found = true;
      }
    }
    if (!found) {
      std::string list;
      for (const std::string& n : choices) list += (list.empty() ? "" : ", ") + n;
      return fail(error, c,
                  fmt::format("{} {}={} is not one of: {}{}", kind_name(opcode), f.name,
                              c.value.text, list, f.numeric ? " (or a number)" : ""));
    }
  }
  *value = (*value & ~mask) | ((static_cast<uint64_t>(raw) << f.shift) & mask);
  // Only this field's bits are replaced: raw bits beyond the mask are dropped and other fields
  // keep their values.
  return true;
}

// ---- Notes and key ranges ---------------------------------------------------------

std::optional<int> key_value(const std::string& text) {
  // A number 0 to 255 is taken as the key itself; any other text, including a larger number, is
  // tried as a note name.
  if (const auto n = ParseIntegerText(text); n && *n >= 0 && *n <= 255) return static_cast<int>(*n);
  return ParseNoteName(text);
}

// ---- StepGate -----------------------------------------------------------------

bool parse_steps(const Clause& c, std::vector<uint8_t>* bytes, int* steps, ParamError* error) {
  // Spaces and '|' only separate groups. Step k sets bit k%8 of byte k/8, so "x..x" gives byte 0 =
  // 0x09. The output is reset to 16 zero bytes, which holds at most 128 steps.
  if (c.value.kind != ClauseValue::kString)
    return fail(error, c, fmt::format("'{}' needs a step string such as \"x..x x...\"", c.name));
  bytes->assign(16, 0);
  *steps = 0;
  for (char ch : c.value.text) {
    if (ch == ' ' || ch == '|') continue;
    const bool on = ch == 'x' || ch == 'X' || ch == '1';
    if (!on && ch != '.' && ch != '-' && ch != '0')
      return fail(error, c, fmt::format("step character '{}' is neither 'x' nor '.'", ch));
    if (*steps >= 128) return fail(error, c, "a step pattern holds at most 128 steps");
    if (on) (*bytes)[*steps / 8] |= static_cast<uint8_t>(1 << (*steps % 8));
    ++*steps;
  }
  return true;
}

// Whole bytes are printed, eight characters each with the low bit first, so a 12-step pattern
// comes back as 16 characters.
std::string steps_text(const std::vector<uint8_t>& bytes, int count) {
  std::string text;
  for (int b = 0; b < count; ++b) {
    if (b > 0) text += ' ';
    for (int s = 0; s < 8; ++s) text += (bytes[b] >> s) & 1 ? 'x' : '.';
  }
  return text;
}

// The result is 17 words: word 0 holds the pattern byte count in its low byte and the clock index
// in its high byte, words 1 to 8 the left pattern and words 9 to 16 the right, two bytes per word,
// low byte first. gate= sets both sides, while left= and right= set one.
bool encode_step_gate(const std::vector<Clause>& clauses, std::vector<uint16_t>* words,
                      ParamError* error) {
  std::vector<uint8_t> left(16, 0), right(16, 0);
  int steps = 0;
  std::optional<int64_t> bytes, clock;
  for (const Clause& c : clauses) {
    std::vector<uint8_t> pattern;
    int n = 0;
    if (c.name == "gate" || c.name == "left" || c.name == "right") {
      if (!parse_steps(c, &pattern, &n, error)) return false;
      if (c.name != "right") left = pattern;
      if (c.name != "left") right = pattern;
      // The step count is the longest pattern given; without bytes= it is rounded up to whole
      // bytes, so 12 steps use 2.
      steps = std::max(steps, n);
    } else if (c.name == "bytes") {
      bytes = clause_integer(c);
      if (!bytes || *bytes < 0 || *bytes > 16)
        return fail(error, c, "StepGate bytes= must be 0 to 16 pattern bytes");
    } else if (c.name == "clock") {
      if (c.value.kind == ClauseValue::kNumber && !c.value.text.empty() &&
          c.value.text.back() == 'b') {
        // A beat value is found by exact float equality from index 1 up, so 0.25b gives clock 9.
        // For values listed twice the lower index wins: 3b gives 20, never 30. Entry 0 is never
        // matched.
        static constexpr float kBeats[33] = {
            1 / 32.f, 1 / 24.f, 3 / 64.f, 1 / 16.f, 1 / 12.f, 3 / 32.f, 1 / 8.f, 1 / 6.f, 3 / 16.f,
            1 / 4.f,  1 / 3.f,  3 / 8.f,  1 / 2.f,  2 / 3.f,  3 / 4.f,  1.f,     4 / 3.f, 3 / 2.f,
            2.f,      8 / 3.f,  3.f,      4.f,      6.f,      1.5f,     2.5f,    3.5f,    4.5f,
            5.5f,     6.5f,     7.5f,     3.f,      5.f,      7.f};
        const auto beats =
            ParseFloatText(std::string_view(c.value.text).substr(0, c.value.text.size() - 1));
        for (int k = 1; beats && k < 33 && !clock; ++k)
          if (kBeats[k] == *beats) clock = k;
        if (!clock)
          return fail(error, c,
                      fmt::format("{} is not a note length of the clock table", c.value.text),
                      "use clock=N with an index 1 to 32, or beats such as 0.25b");
      } else {
        clock = clause_integer(c);
        if (!clock || *clock < 0 || *clock > 32)
          return fail(error, c, "StepGate clock= must be 0 (off) to 32, or beats such as 0.25b");
      }
    } else {
      return fail(error, c, fmt::format("StepGate has no parameter '{}'", c.name),
                  "use gate=, left=, right=, bytes= and clock=");
    }
  }
  // With no clock= the clock index is 0, which the error text calls off.
  const int64_t used = bytes ? *bytes : (steps + 7) / 8;
  words->push_back(static_cast<uint16_t>(used | (clock.value_or(0) << 8)));
  for (const auto* pattern : {&left, &right})
    for (int k = 0; k < 16; k += 2)
      words->push_back(static_cast<uint16_t>((*pattern)[k] | ((*pattern)[k + 1] << 8)));
  return true;
}

// The caller passes exactly 17 words. Patterns are shown up to the last nonzero byte of either
// side, or the stored byte count if larger (capped at 16). bytes= is written only when it differs
// from that width: bytes=4 with a one-byte pattern prints four bytes and no bytes=, while bytes=0
// stays explicit.
std::vector<Clause> decode_step_gate(std::span<const uint16_t> w) {
  std::vector<uint8_t> left(16), right(16);
  for (int k = 0; k < 8; ++k) {
    left[2 * k] = w[1 + k] & 0xFF;
    left[2 * k + 1] = w[1 + k] >> 8;
    right[2 * k] = w[9 + k] & 0xFF;
    right[2 * k + 1] = w[9 + k] >> 8;
  }
  auto used_bytes = [](const std::vector<uint8_t>& p) {
    int n = 16;
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
  };
  const int bytes = w[0] & 0xFF, clock = w[0] >> 8;
  const int shown = std::max({used_bytes(left), used_bytes(right), std::min(bytes, 16)});
  std::vector<Clause> clauses;
  // Equal sides collapse into one gate= clause, which encodes back to both.
  if (left == right) {
    clauses.push_back(with_string("gate", steps_text(left, shown)));
  } else {
    clauses.push_back(with_string("left", steps_text(left, shown)));
    clauses.push_back(with_string("right", steps_text(right, shown)));
  }
  if (bytes != shown) clauses.push_back(with_number("bytes", bytes));
  if (clock != 0) clauses.push_back(with_number("clock", clock));
  return clauses;
}

// ---- Formula ------------------------------------------------------------------

bool encode_formula(const std::vector<Clause>& clauses, std::vector<uint16_t>* words,
                    ParamError* error) {
  // Program bytes are packed two per word, low byte first; an odd length is padded with the pad=
  // byte (default 0). With no program clause the program is the end byte alone, giving the single
  // word 0x0080.
  std::vector<uint8_t> program;
  bool have_program = false;
  int pad = 0;
  for (const Clause& c : clauses) {
    if (c.name == "expr" || c.name == "code") {
      if (c.value.kind != ClauseValue::kString)
        return fail(error, c, fmt::format("'{}' needs a quoted program", c.name));
      // A second expr= or code= is rejected rather than appended.
      if (have_program) return fail(error, c, "a Formula has one program");
      std::string message;
      const bool ok = c.name == "expr" ? CompileFormulaExpression(c.value.text, &program, &message)
                                       : AssembleFormulaCode(c.value.text, &program, &message);
      if (!ok) return fail(error, c, "formula: " + message);
      have_program = true;
    } else if (c.name == "pad") {
      const auto v = clause_integer(c);
      if (!v || *v < 0 || *v > 255) return fail(error, c, "pad= must be a byte value");
      pad = static_cast<int>(*v);
    } else {
      return fail(error, c, fmt::format("Formula has no parameter '{}'", c.name),
                  "write expr=\"out = ...\" or code=\"...\"");
    }
  }
  if (!have_program) program.push_back(kFormulaEnd);
  if (program.size() % 2) program.push_back(static_cast<uint8_t>(pad));
  for (size_t k = 0; k < program.size(); k += 2)
    words->push_back(static_cast<uint16_t>(program[k] | (program[k + 1] << 8)));
  return true;
}

std::vector<Clause> decode_formula(std::span<const uint16_t> w) {
  // A negative size means no complete program was found; the empty clause list then fails the
  // round-trip check in DecodeParams unless the words are just the empty program.
  const int size = MeasureFormulaBytes(w);
  if (size < 0) return {};
  std::vector<uint8_t> program;
  // Byte k comes from word k/2, the high half for odd k, mirroring encode_formula's packing.
  for (int k = 0; k < size; ++k) program.push_back(static_cast<uint8_t>(w[k / 2] >> (8 * (k % 2))));
  std::vector<Clause> clauses;
  if (const auto expr = FormulaToExpression(program)) {
    // An empty expression adds no clause, since encoding without a program writes just the end
    // byte.
    if (!expr->empty()) clauses.push_back(with_string("expr", *expr));
  } else {
    clauses.push_back(with_string("code", FormulaToCode(program)));
  }
  // With an odd size the high byte of the last word is the pad, written in hex only when nonzero,
  // since 0 is the default.
  if (size % 2) {
    const int pad = w[size / 2] >> 8;
    if (pad != 0) clauses.push_back(with_hex("pad", pad));
  }
  return clauses;
}

// ---- Kinds with special fields -------------------------------------------------

bool encode_special(int opcode, const std::vector<Clause>& clauses, const ParamContext& context,
                    uint64_t* value, std::vector<Clause>* rest, ParamError* error) {
  // Clauses this codec handles change the value in clause order; every other clause goes to rest,
  // for the field table.
  for (const Clause& c : clauses) {
    const ParamCodec codec = codec_of(opcode);
    if (codec == ParamCodec::kManager && c.name == "keys") {
      if (c.value.kind != ClauseValue::kRange)
        return fail(error, c, "keys= needs a range such as 0..127 or c2..c5");
      const auto low = key_value(c.value.text), high = key_value(c.value.text2);
      if (!low || !high)
        return fail(
            error, c,
            fmt::format("key range {}..{} is not two keys 0 to 255", c.value.text, c.value.text2));
      *value = (*value & ~0xFFFFull) | *low | (*high << 8);
    } else if (codec == ParamCodec::kManager && c.name == "pattern") {
      int index = -1;
      if (const auto n = clause_integer(c)) {
        index = static_cast<int>(*n);
      } else if (c.value.kind == ClauseValue::kIdent && context.pattern_index) {
        index = context.pattern_index(c.value.text);
        if (index < 0)
          return fail(error, c, fmt::format("unknown arpeggio pattern '{}'", c.value.text),
                      "declare it with: arpeggio NAME { ... }");
      }
      if (index < 0 || index > 31)
        return fail(error, c, "pattern= needs an arpeggio pattern name or a number 0 to 31");
      *value = (*value & ~(0x1Full << 24)) | (static_cast<uint64_t>(index) << 24);
    } else if (codec == ParamCodec::kController && (c.name == "channel" || c.name == "cc")) {
      const auto v = clause_integer(c);
      const int limit = c.name == "channel" ? 15 : 127;
      if (!v || *v < 0 || *v > limit)
        return fail(error, c, fmt::format("Controller {}= must be 0 to {}", c.name, limit));
      // The value is channel * 128 + controller: channel= keeps the low 7 bits and cc= keeps the
      // channel part, so channel=2 cc=7 gives 263.
      if (c.name == "channel") {
        *value = (*value % 128) + *v * 128;
      } else {
        *value = (*value / 128) * 128 + *v;
      }
    } else if (codec == ParamCodec::kController && c.name == "entry") {
      const auto v = clause_integer(c);
      if (!v || *v < 0 || *v > 2047)
        return fail(error, c, "Controller entry= must be 0 to 2047 (channel * 128 + controller)");
      *value = *v;
    } else if (codec == ParamCodec::kVowelRow && (c.name == "vowel" || c.name == "voice")) {
      static const std::string kVowels = "aeiou";
      const uint64_t row = *value;
      // The row is (voice - 1) * 5 + vowel index: vowel= keeps the voice part and voice= keeps the
      // vowel, so vowel=i voice=3 gives 12.
      if (c.name == "vowel") {
        const size_t v =
            c.value.text.size() == 1 ? kVowels.find(c.value.text[0]) : std::string::npos;
        if (v == std::string::npos) return fail(error, c, "vowel= must be a, e, i, o or u");
        *value = (row / 5) * 5 + v;
      } else {
        const auto v = clause_integer(c);
        if (!v || *v < 1 || *v > 5)
          return fail(error, c, "voice= must be 1 (highest) to 5 (lowest)");
        *value = (*v - 1) * 5 + row % 5;
      }
    } else if (codec == ParamCodec::kVowelRow && c.name == "row") {
      const auto v = clause_integer(c);
      if (!v || *v < 0 || *v > 24) return fail(error, c, "FormantFilter row= must be 0 to 24");
      *value = *v;
    } else {
      rest->push_back(c);
    }
  }
  return true;
}

}  // namespace

// Quote, backslash, newline and tab get short escapes; other control bytes and 0x7F become \xNN;
// bytes from 0x80 up are copied unchanged.
std::string QuoteString(std::string_view bytes) {
  std::string text = "\"";
  for (unsigned char ch : bytes) {
    if (ch == '"' || ch == '\\') {
      text += '\\';
      text += static_cast<char>(ch);
    } else if (ch == '\n') {
      text += "\\n";
    } else if (ch == '\t') {
      text += "\\t";
    } else if (ch < 0x20 || ch == 0x7F) {
      text += fmt::format("\\x{:02X}", ch);
    } else {
      text += static_cast<char>(ch);
    }
  }
  return text + "\"";
}

// Each clause is preceded by a space, so any nonempty result starts with one and no clauses give
// an empty string.
std::string ClausesText(const std::vector<Clause>& clauses) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // `const char* + std::string` at -O3.
  std::string text;
  for (const Clause& c : clauses) {
    text += ' ';
    text += c.name;
    switch (c.value.kind) {
      case ClauseValue::kNone:
        break;
      case ClauseValue::kIdent:
      case ClauseValue::kNumber:
        text += '=';
        text += c.value.text;
        break;
      case ClauseValue::kString:
        text += '=';
        text += QuoteString(c.value.text);
        break;
      case ClauseValue::kRange:
        text += '=';
        text += c.value.text;
        text += "..";
        text += c.value.text2;
        break;
      case ClauseValue::kWords: {
        text += "=[";
        for (size_t k = 0; k < c.value.words.size(); ++k)
          text += fmt::format("{}0x{:04X}", k ? ", " : "", c.value.words[k]);
        text += "]";
        break;
      }
    }
  }
  return text;
}

bool EncodeParams(int opcode, int param_words, const std::vector<Clause>& clauses,
                  const ParamContext& context, std::vector<uint16_t>* words, ParamError* error) {
  // Words are cleared first, so on failure they may hold a partial result.
  words->clear();
  for (const Clause& c : clauses) {
    if (c.name != "params") continue;
    // params= must be the only clause. A negative param_words accepts any word count; a Formula
    // kind must also hold exactly one program filling every word.
    if (clauses.size() != 1)
      return fail(error, c, "params=[...] gives every parameter word and stands alone");
    if (c.value.kind != ClauseValue::kWords)
      return fail(error, c, "params= needs a list of words such as [0x0041]");
    for (int64_t w : c.value.words) {
      if (w < 0 || w > 0xFFFF) return fail(error, c, fmt::format("{} is not a 16-bit word", w));
      words->push_back(static_cast<uint16_t>(w));
    }
    if (param_words >= 0 && static_cast<int>(words->size()) != param_words)
      return fail(error, c,
                  fmt::format("{} takes {} parameter words, not {}", kind_name(opcode), param_words,
                              words->size()));
    if (codec_of(opcode) == ParamCodec::kFormula &&
        MeasureFormulaWords(*words) != static_cast<int>(words->size()))
      return fail(error, c, "the words do not hold exactly one formula program ending in 128");
    return true;
  }
  const ParamCodec codec = codec_of(opcode);
  // StepGate and Formula kinds build their own words and do not use param_words or the default
  // value.
  if (codec == ParamCodec::kStepPattern) return encode_step_gate(clauses, words, error);
  if (codec == ParamCodec::kFormula) return encode_formula(clauses, words, error);

  InitOpcodeTable();
  uint64_t value = OpcodeTable[opcode].desc ? OpcodeTable[opcode].desc->default_value : 0;
  // A Controller kind with a context channel starts from that channel's first entry, so a lone
  // cc=7 on channel 2 encodes as 263.
  if (codec == ParamCodec::kController && context.channel >= 0) value = context.channel * 128;
  std::vector<Clause> rest;
  if (!encode_special(opcode, clauses, context, &value, &rest, error)) return false;
  for (const Clause& c : rest) {
    const Field* field = nullptr;
    // When two fields share a name the later one is used.
    for (const Field& f : fields_of(opcode))
      if (c.name == f.name) field = &f;
    if (field) {
      if (!apply_field(*field, c, opcode, &value, error)) return false;
    } else if (c.name == "bits" && param_words > 0) {
      const auto v = clause_integer(c);
      if (!v || *v < 0 || *v >= (1ll << std::min(16 * param_words, 62)))
        return fail(error, c, "bits= needs a value that fits the parameter words");
      // bits= is ORed, not assigned, so it adds to the named fields; it must stay below 2^(16 *
      // param_words), capped at 2^62.
      value |= static_cast<uint64_t>(*v);
    } else {
      std::vector<std::string> known;
      if (codec == ParamCodec::kManager) known = {"keys", "pattern"};
      if (codec == ParamCodec::kController) known = {"channel", "cc", "entry"};
      if (codec == ParamCodec::kVowelRow) known = {"vowel", "voice", "row"};
      known = field_names(opcode, known);
      if (param_words == 0)
        return fail(error, c, fmt::format("{} has no parameters", kind_name(opcode)));
      // The hint offers the closest known name if there is one, else the known list, else raw
      // params=[...].
      const std::string close = ClosestName(c.name, known);
      std::string list;
      for (const std::string& n : known) list += (list.empty() ? "" : ", ") + n;
      return fail(error, c, fmt::format("{} has no parameter '{}'", kind_name(opcode), c.name),
                  !close.empty() ? fmt::format("did you mean '{}'?", close)
                  : list.empty() ? "use params=[...] for raw words"
                                 : "known parameters: " + list);
    }
  }
  // Only a positive word count writes the value, low word first; StepGate and Formula words were
  // written above.
  if (param_words > 0) put_value(value, param_words, words);
  return true;
}

std::vector<Clause> DecodeParams(int opcode, int param_words, std::span<const uint16_t> words,
                                 const std::function<std::string(int)>& pattern_name) {
  std::vector<Clause> clauses;
  // No words give no clauses.
  if (words.empty()) return clauses;
  const ParamCodec codec = codec_of(opcode);
  // A StepGate kind decodes as a pattern only with 17 words; with any other count it falls to the
  // general path, and then to raw words if that cannot rebuild them.
  if (codec == ParamCodec::kStepPattern && words.size() == 17) {
    clauses = decode_step_gate(words);
  } else if (codec == ParamCodec::kFormula) {
    clauses = decode_formula(words);
  } else if (param_words > 0 && param_words <= 2 && static_cast<int>(words.size()) == param_words) {
    uint64_t value = get_value(words);
    if (codec == ParamCodec::kManager) {
      const int low = value & 0xFF, high = (value >> 8) & 0xFF;
      // keys= is left out for the range 0..127; a named pattern is used when the callback gives
      // one, else its number.
      if (low != 0 || high != 127)
        clauses.push_back(
            {"keys", {ClauseValue::kRange, std::to_string(low), std::to_string(high)}, {}});
      const int pattern = (value >> 24) & 0x1F;
      if (pattern != 0) {
        const std::string name = pattern_name ? pattern_name(pattern) : "";
        clauses.push_back(name.empty() ? with_number("pattern", pattern)
                                       : with_ident("pattern", name));
      }
      // The handled bits are cleared so neither the field loop nor bits= repeats them.
      value &= ~(0xFFFFull | (0x1Full << 24));
    } else if (codec == ParamCodec::kController) {
      // Values below 2048 split into channel and controller, so 263 gives channel=2 cc=7; larger
      // ones stay for fields and bits=.
      if (value < 2048) {
        clauses.push_back(with_number("channel", static_cast<int64_t>(value / 128)));
        clauses.push_back(with_number("cc", static_cast<int64_t>(value % 128)));
        value = 0;
      }
    } else if (codec == ParamCodec::kVowelRow) {
      // Values below 25 give the vowel from value % 5 and, unless it is 1, the voice from value /
      // 5 + 1, so 12 gives vowel=i voice=3.
      if (value < 25) {
        clauses.push_back(with_ident("vowel", std::string(1, "aeiou"[value % 5])));
        if (value >= 5)
          clauses.push_back(with_number("voice", static_cast<int64_t>(value / 5 + 1)));
        value = 0;
      }
    }
    {
      for (const Field& f : fields_of(opcode)) {
        const uint64_t raw = (value >> f.shift) & f.mask();
        // A zero field is skipped unless it is an int with a positive offset; such a zero decodes
        // to the offset, which counts as the default and is cleared without a clause.
        if (raw == 0 && !(f.type == Field::kInt && f.offset > 0)) continue;
        bool done = false;
        if (f.type == Field::kFlag) {
          clauses.push_back(named(f.name));
          done = true;
        } else if (f.type == Field::kInt) {
          const int64_t v = static_cast<int64_t>(raw) + f.offset;
          // An int outside its range stays in value and is shown through bits=.
          if (v >= f.min && v <= f.max && !(f.offset > 0 && v == f.offset)) {
            clauses.push_back(with_number(f.name, v));
            done = true;
          } else if (f.offset > 0 && v == f.offset) {
            done = true;  // the default
          }
        } else {
          for (const ValueName& n : f.names) {
            if (static_cast<uint64_t>(n.raw) == raw && !done) {
              // The first name matching the raw value is used; a name starting with a digit is
              // written as a number.
              clauses.push_back(std::isdigit(static_cast<unsigned char>(n.name[0]))
                                    ? with_number(f.name, std::stoll(n.name))
                                    : with_ident(f.name, n.name));
              done = true;
            }
          }
          if (!done && f.numeric) {
            clauses.push_back(with_number(f.name, static_cast<int64_t>(raw)));
            done = true;
          }
        }
        if (done) value &= ~(static_cast<uint64_t>(f.mask()) << f.shift);
      }
    }
    // Bits no field or special clause claimed are kept as one hex bits= clause.
    if (value != 0) clauses.push_back(with_hex("bits", value));
  }
  // Whatever does not encode back to the same words is given raw.
  std::vector<uint16_t> check;
  ParamError error;
  ParamContext context;
  // The lookup searches the callback's names for indices 0 to 31, so pattern names resolve back to
  // the same numbers during the check.
  context.pattern_index = [&](const std::string& name) {
    for (int k = 0; k < 32; ++k)
      if (pattern_name && pattern_name(k) == name) return k;
    return -1;
  };
  // The clauses are returned only when they encode to exactly the given words; otherwise the words
  // come back as one params=[...] clause.
  if (EncodeParams(opcode, param_words, clauses, context, &check, &error) &&
      std::equal(check.begin(), check.end(), words.begin(), words.end()))
    return clauses;
  Clause raw{"params", {ClauseValue::kWords}, {}};
  raw.value.words.assign(words.begin(), words.end());
  return {raw};
}

}  // namespace exm::songfmt
