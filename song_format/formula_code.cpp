/*
 * Translates formulas between three forms: infix expression text, a one-word-per-code assembly
 * text, and the byte program of a stack machine. In the program a byte 0 starts a four-byte float
 * immediate whose lowest byte is that 0, 64 + k loads variable k, 96 + k pops into variable k, and
 * other bytes are operators, functions and named values, closed by kFormulaEnd. ExprCompiler
 * parses by precedence and emits postfix; FormulaToExpression replays a program on a stack of text
 * terms and gives up on anything infix cannot show, while FormulaToCode prints any program word by
 * word.
 */
#include "song_format/formula_code.h"

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

std::string variable_name(int k) { return FormulaVariableName(k); }

int variable_index(std::string_view name) { return FormulaVariableIndex(name); }

// The immediate and end codes get no name, so FormulaToCode prints them as hex bytes.
const char* code_name(uint8_t code) {
  const FormulaCode& c = formula_code(code);
  return c.valid && code != kFormulaImmediate && code != kFormulaEnd ? c.name : nullptr;
}

int code_by_name(std::string_view name) { return FormulaCodeByName(name); }

void push_immediate(std::vector<uint8_t>* bytes, uint32_t bits) {
  // Little-endian: the lowest byte goes first and is itself the immediate's code byte 0.
  for (int k = 0; k < 4; ++k) bytes->push_back(static_cast<uint8_t>(bits >> (8 * k)));
}

// Immediates share their lowest byte with the code byte 0.
bool immediate_bits(std::string_view text, uint32_t* bits, std::string* error) {
  const auto value = ParseFloatText(text);
  if (!value) {
    *error = fmt::format("'{}' is not a number", text);
    return false;
  }
  *bits = FloatBits(*value);
  // A float is storable only when its lowest byte is zero: 1.0 (0x3F800000) passes. The error
  // offers the value with that byte cleared and the next one up, 0x100 higher in bits.
  if ((*bits & 0xFF) != 0) {
    *error = fmt::format(
        "{} cannot be stored in a formula: its float32 has low bits set; the "
        "nearest storable values are {} and {}",
        text, FloatText(BitsFloat(*bits & ~0xFFu)), FloatText(BitsFloat((*bits & ~0xFFu) + 0x100)));
    return false;
  }
  return true;
}

// ---- Expression compiler ------------------------------------------------------

struct ExprLexer {
  std::string_view text;
  size_t pos = 0;
  std::string token;  // current token; empty at the end

  void next() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    token.clear();
    if (pos >= text.size()) return;
    const char c = text[pos];
    // Names and numbers share one token class; ':' lets the "f32:" prefix through.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      const size_t start = pos;
      while (pos < text.size()) {
        const char d = text[pos];
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '.' || d == ':') {
          ++pos;
        } else if ((d == '-' || d == '+') && (text[pos - 1] == 'e' || text[pos - 1] == 'E') &&
                   std::isdigit(static_cast<unsigned char>(text[start]))) {
          ++pos;
        } else {
          break;
        }
      }
      token = std::string(text.substr(start, pos - start));
      return;
    }
    static constexpr std::string_view kTwo[] = {"<=", ">=", "==", "!="};
    for (std::string_view two : kTwo) {
      if (text.substr(pos, 2) == two) {
        token = two;
        pos += 2;
        return;
      }
    }
    // Any other character is a one-character token; an unknown one is then reported by primary as
    // an unknown name.
    token = std::string(1, c);
    ++pos;
  }
};

// Nesting of parentheses, calls and signs in one expression: far more than a
// program of the node's length can use, far less than the stack holds.
constexpr int kMaxExpressionDepth = 256;

class ExprCompiler {
 public:
  ExprCompiler(std::string_view text, std::vector<uint8_t>* out) : out_(out) { lex_.text = text; }

  // Each statement is NAME = expression, separated by semicolons; empty statements are skipped,
  // and empty text compiles to the end code alone.
  bool run(std::string* error) {
    lex_.next();
    while (!lex_.token.empty()) {
      if (lex_.token == ";") {
        lex_.next();
        continue;
      }
      const std::string target = lex_.token;
      const int var = variable_index(target);
      if (var < 0)
        return fail(error, fmt::format("'{}' is not a variable to assign to "
                                       "(out, time, v2 .. v31)",
                                       target));
      lex_.next();
      if (lex_.token != "=") return fail(error, fmt::format("expected '=' after '{}'", target));
      lex_.next();
      if (!expr(1)) return fail(error, error_);
      // The store follows its expression, which has left one value on the stack.
      out_->push_back(static_cast<uint8_t>(96 + var));
      if (!lex_.token.empty() && lex_.token != ";")
        return fail(error, fmt::format("unexpected '{}' after an expression", lex_.token));
    }
    out_->push_back(kFormulaEnd);
    return true;
  }

 private:
  bool fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
  }

  // Binary operators by precedence level: 1 '|', 2 '&', 3 comparisons, 4 '+ -', 5 '* / %'.
  static int binary_code(const std::string& op, int level) {
    // Each operator maps to its level and its code; % and mod share code 15.
    static const std::map<std::string, std::pair<int, int>> kOps = {
        {"|", {1, 8}},  {"&", {2, 7}},  {"<", {3, 9}},  {"<=", {3, 10}}, {">", {3, 5}},
        {">=", {3, 6}}, {"==", {3, 3}}, {"!=", {3, 4}}, {"+", {4, 1}},   {"-", {4, 11}},
        {"*", {5, 2}},  {"/", {5, 12}}, {"%", {5, 15}},
    };
    const auto it = kOps.find(op);
    // An operator of another level gives -1, which ends this level's loop so that a lower level
    // can take it.
    return it != kOps.end() && it->second.first == level ? it->second.second : -1;
  }

  bool expr(int level) {
    if (level > 5) return unary();
    if (level == 1) {
      // A whole expression inside parentheses or arguments: one level deeper.
      if (depth_ == kMaxExpressionDepth) return too_deep();
      ++depth_;
      const bool ok = expr_at(1);
      --depth_;
      return ok;
    }
    return expr_at(level);
  }

  bool too_deep() {
    error_ = fmt::format("the expression nests more than {} levels deep", kMaxExpressionDepth);
    return false;
  }

  bool expr_at(int level) {
    // Operators of one level chain to the left: a - b - c emits a b - c -, that is (a - b) - c.
    if (!expr(level + 1)) return false;
    while (true) {
      const int code = binary_code(lex_.token, level);
      if (code < 0) return true;
      lex_.next();
      if (!expr(level + 1)) return false;
      out_->push_back(static_cast<uint8_t>(code));
      // After one comparison another at the same level is refused, so a < b < c fails.
      if (level == 3 && binary_code(lex_.token, 3) >= 0) {
        error_ = "comparisons do not chain; add parentheses";
        return false;
      }
    }
  }

  bool unary() {
    if (lex_.token == "-") {
      lex_.next();
      if (!lex_.token.empty() &&
          (std::isdigit(static_cast<unsigned char>(lex_.token[0])) || lex_.token[0] == '.')) {
        // A minus before a number becomes a negative immediate, not the negate code 21.
        return number("-" + take());
      }
      // Each nested sign counts a level, so a long run of minus signs is bounded too.
      if (depth_ == kMaxExpressionDepth) return too_deep();
      ++depth_;
      const bool ok = unary();
      --depth_;
      if (!ok) return false;
      out_->push_back(21);
      return true;
    }
    return primary();
  }

  std::string take() {
    std::string t = lex_.token;
    lex_.next();
    return t;
  }

  bool number(const std::string& text) {
    uint32_t bits;
    if (!immediate_bits(text, &bits, &error_)) return false;
    push_immediate(out_, bits);
    return true;
  }

  bool primary() {
    if (lex_.token.empty()) {
      error_ = "expression ends early";
      return false;
    }
    if (lex_.token == "(") {
      lex_.next();
      if (!expr(1)) return false;
      if (lex_.token != ")") {
        error_ = "expected ')'";
        return false;
      }
      lex_.next();
      return true;
    }
    const std::string name = take();
    // Text starting with a digit, a dot or "f32:" is a number; otherwise a name followed by '(' is
    // a call.
    if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '.' ||
        name.rfind("f32:", 0) == 0)
      return number(name);
    if (lex_.token == "(") return call(name);
    const int var = variable_index(name);
    if (var >= 0) {
      out_->push_back(static_cast<uint8_t>(64 + var));
      return true;
    }
    const int code = code_by_name(name);
    // A bare name whose code is 31 or more stands alone as a value; the codes below it are the
    // operators and functions, which take operands.
    if (code >= 31) {
      out_->push_back(static_cast<uint8_t>(code));
      return true;
    }
    error_ = fmt::format("unknown name '{}' in a formula", name);
    return false;
  }

  bool call(const std::string& name) {
    // An empty argument list is allowed, as for noise().
    lex_.next();  // '('
    int args = 0;
    if (lex_.token != ")") {
      while (true) {
        if (!expr(1)) return false;
        ++args;
        if (lex_.token == ",") {
          lex_.next();
          continue;
        }
        break;
      }
    }
    if (lex_.token != ")") {
      error_ = fmt::format("expected ')' to close the arguments of {}", name);
      return false;
    }
    lex_.next();
    static const std::map<std::string, std::pair<int, int>> kFunctions = {
        {"min", {13, 2}},    {"max", {14, 2}},  {"mod", {15, 2}},    {"tri", {16, 2}},
        {"ltsign", {17, 2}}, {"mix", {18, 3}},  {"select", {19, 3}}, {"until", {20, 2}},
        {"neg", {21, 1}},    {"abs", {22, 1}},  {"sqrt", {23, 1}},   {"ceil", {24, 1}},
        {"floor", {25, 1}},  {"sq", {26, 1}},   {"cos", {27, 1}},    {"sin", {28, 1}},
        {"exp2", {29, 1}},   {"log2", {30, 1}}, {"noise", {31, 0}},
    };
    const auto it = kFunctions.find(name);
    if (it == kFunctions.end()) {
      error_ = fmt::format("unknown function '{}' in a formula", name);
      return false;
    }
    // The argument count must match exactly; the arguments' code already precedes the function
    // code.
    if (args != it->second.second) {
      error_ = fmt::format("{} takes {} arguments, not {}", name, it->second.second, args);
      return false;
    }
    out_->push_back(static_cast<uint8_t>(it->second.first));
    return true;
  }

  ExprLexer lex_;
  std::vector<uint8_t>* out_;
  std::string error_;
  int depth_ = 0;  // parentheses, argument lists and signs around the current term
};

// ---- Expression decompiler ----------------------------------------------------

struct Term {
  std::string text;
  int level;  // 1..5 as in the compiler, 6 unary, 7 primary
};

std::string wrap(const Term& t, int min_level) {
  // A term below the required level is wrapped in parentheses.
  return t.level >= min_level ? t.text : "(" + t.text + ")";
}

}  // namespace

bool CompileFormulaExpression(std::string_view text, std::vector<uint8_t>* bytes,
                              std::string* error) {
  // The output is cleared first, so after a failure it holds only what was compiled before the
  // error.
  bytes->clear();
  ExprCompiler compiler(text, bytes);
  return compiler.run(error);
}

bool AssembleFormulaCode(std::string_view text, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    const size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    // Words are split on whitespace and sorted by form: '>' stores, "0xHH" is a raw byte, a
    // leading digit, '-', '.' or "f32:" an immediate, then variables and code names.
    if (word[0] == '>') {
      const int var = variable_index(word.substr(1));
      if (var < 0) {
        *error = fmt::format("'{}' does not name a variable to store into", word);
        return false;
      }
      bytes->push_back(static_cast<uint8_t>(96 + var));
    } else if (word.size() == 4 && word.substr(0, 2) == "0x") {
      const auto raw = ParseIntegerText(word);
      if (!raw) {
        *error = fmt::format("'{}' is not a byte", word);
        return false;
      }
      // A raw byte is stored as given, so bytes that have no name, as FormulaToCode prints them,
      // can still be written.
      bytes->push_back(static_cast<uint8_t>(*raw));
    } else if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ||
               word[0] == '.' || word.substr(0, 4) == "f32:") {
      uint32_t bits;
      if (!immediate_bits(word, &bits, error)) return false;
      push_immediate(bytes, bits);
    } else if (const int var = variable_index(word); var >= 0) {
      bytes->push_back(static_cast<uint8_t>(64 + var));
    } else if (const int code = code_by_name(word); code >= 0) {
      bytes->push_back(static_cast<uint8_t>(code));
    } else if (word == "end") {
      bytes->push_back(kFormulaEnd);
      if (pos < text.size() && text.find_first_not_of(" \t", pos) != std::string_view::npos) {
        *error = "codes after 'end'";
        return false;
      }
      return true;
    } else {
      *error = fmt::format("unknown formula code '{}'", word);
      return false;
    }
  }
  bytes->push_back(kFormulaEnd);
  return true;
}

std::optional<std::string> FormulaToExpression(std::span<const uint8_t> program) {
  std::vector<Term> stack;
  std::string statements;
  for (size_t i = 0; i < program.size(); ++i) {
    const uint8_t code = program[i];
    if (code == kFormulaEnd) {
      // End must come last with an empty stack; anything left over has no infix form.
      if (!stack.empty() || i + 1 != program.size()) return std::nullopt;
      return statements;
    }
    if (code == 0) {
      if (i + 4 > program.size()) return std::nullopt;
      const uint32_t bits = program[i] | (program[i + 1] << 8) | (program[i + 2] << 16) |
                            (static_cast<uint32_t>(program[i + 3]) << 24);
      const std::string text = FloatText(BitsFloat(bits));
      // A negative immediate gets level 6, like a unary minus, so it is wrapped wherever a primary
      // is needed.
      stack.push_back({text, text[0] == '-' ? 6 : 7});
      i += 3;
      continue;
    }
    auto pop = [&]() {
      Term t = stack.back();
      stack.pop_back();
      return t;
    };
    static const std::map<int, std::pair<std::string, int>> kBinary = {
        {8, {"|", 1}},  {7, {"&", 2}},  {9, {"<", 3}},  {10, {"<=", 3}}, {5, {">", 3}},
        {6, {">=", 3}}, {3, {"==", 3}}, {4, {"!=", 3}}, {1, {"+", 4}},   {11, {"-", 4}},
        {2, {"*", 5}},  {12, {"/", 5}}, {15, {"%", 5}},
    };
    static const std::map<int, std::pair<std::string, int>> kCalls = {
        {13, {"min", 2}},   {14, {"max", 2}},    {16, {"tri", 2}},   {17, {"ltsign", 2}},
        {18, {"mix", 3}},   {19, {"select", 3}}, {20, {"until", 2}}, {22, {"abs", 1}},
        {23, {"sqrt", 1}},  {24, {"ceil", 1}},   {25, {"floor", 1}}, {26, {"sq", 1}},
        {27, {"cos", 1}},   {28, {"sin", 1}},    {29, {"exp2", 1}},  {30, {"log2", 1}},
        {31, {"noise", 0}},
    };
    if (const auto b = kBinary.find(code); b != kBinary.end()) {
      if (stack.size() < 2) return std::nullopt;
      const Term rhs = pop(), lhs = pop();
      const int level = b->second.second;
      // A comparison's left side needs level 4, so a comparison there keeps its parentheses and
      // never reads as a chain. Right operands need one level more: a - (b - c) keeps its
      // parentheses, (a - b) - c loses them.
      const int left_min = level == 3 ? 4 : level;
      stack.push_back(
          {wrap(lhs, left_min) + " " + b->second.first + " " + wrap(rhs, level + 1), level});
    } else if (const auto c = kCalls.find(code); c != kCalls.end()) {
      const int n = c->second.second;
      if (static_cast<int>(stack.size()) < n) return std::nullopt;
      std::string args;
      for (int k = n; k > 0; --k) {
        // Arguments are separated by commas, so none needs parentheses at any level.
        args += (k == n ? "" : ", ") + stack[stack.size() - k].text;
      }
      stack.resize(stack.size() - n);
      stack.push_back({c->second.first + "(" + args + ")", 7});
    } else if (code == 21) {
      if (stack.empty()) return std::nullopt;
      const Term t = pop();
      // Only a plain name takes a bare minus; anything else, a number included, is wrapped, since
      // "-2" would compile back as a negative immediate and not as code 21.
      stack.push_back({t.level == 7 && t.text.find('(') == std::string::npos &&
                               !std::isdigit(static_cast<unsigned char>(t.text[0]))
                           ? "-" + t.text
                           : "-(" + t.text + ")",
                       6});
    } else if (code >= 32 && code <= 42) {
      stack.push_back({code_name(code), 7});
    } else if (code == 60 || code == 63) {
      stack.push_back({code_name(code), 7});
    } else if (code >= 64 && code <= 95) {
      stack.push_back({variable_name(code - 64), 7});
    } else if (code >= 96 && code <= 127) {
      // A store must take the only term on the stack, matching one expression per statement.
      if (stack.size() != 1) return std::nullopt;
      if (!statements.empty()) statements += "; ";
      statements += variable_name(code - 96) + " = " + pop().text;
    } else {
      return std::nullopt;
    }
  }
  // A program without an end code has no expression form.
  return std::nullopt;
}

std::string FormulaToCode(std::span<const uint8_t> program) {
  std::string text;
  auto add = [&](const std::string& word) {
    if (!text.empty()) text += ' ';
    text += word;
  };
  for (size_t i = 0; i < program.size(); ++i) {
    const uint8_t code = program[i];
    // A final end code is left out because AssembleFormulaCode appends one; an end anywhere else
    // prints as a hex byte.
    if (code == kFormulaEnd && i + 1 == program.size()) break;
    // A zero with fewer than four bytes left is not an immediate and prints as 0x00.
    if (code == 0 && i + 4 <= program.size()) {
      const uint32_t bits = program[i] | (program[i + 1] << 8) | (program[i + 2] << 16) |
                            (static_cast<uint32_t>(program[i + 3]) << 24);
      add(FloatText(BitsFloat(bits)));
      i += 3;
    } else if (code >= 64 && code <= 95) {
      add(variable_name(code - 64));
    } else if (code >= 96 && code <= 127) {
      add(">" + variable_name(code - 96));
    } else if (const char* name = code_name(code)) {
      add(name);
    } else {
      add(fmt::format("0x{:02X}", code));
    }
  }
  return text;
}

}  // namespace exm::songfmt
