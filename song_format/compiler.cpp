#include "song_format/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "engine/opcode_table.h"
#include "song_format/event_image.h"
#include "song_format/formula_code.h"
#include "song_format/kind_params.h"
#include "song_format/lexer.h"
#include "song_format/midi_file.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

constexpr int kChannelCount = 16;
constexpr uint32_t kFirstInstrumentsWord = 51;
constexpr int kPatternWords = 33;
constexpr double kSampleRate = 44100.0;

struct Input {
  enum Kind { kRef, kNode, kMono, kStereo } kind = kRef;
  std::string name;
  int node = -1;  // kNode: inline node
  uint32_t bits[2] = {0, 0};
  SourceLoc loc;
  int target_node = -1;   // resolved
  int target_const = -1;  // resolved
};

struct NodeDef {
  std::string label;  // empty for inline nodes
  std::string scope;  // instrument name
  int channel = -1;
  int opcode = -1;
  int global = -1;  // -1: by context
  std::vector<Input> inputs;
  std::vector<Clause> clauses;
  SourceLoc loc;
  bool is_global = true;
  uint32_t word = 0;
  std::vector<uint16_t> params;
};

struct ConstDef {
  std::string label;
  bool stereo = false;
  uint32_t bits[2] = {0, 0};
  SourceLoc loc;
  uint32_t word = 0;
};

struct ArpDef {
  std::string name;
  std::vector<uint16_t> words;  // 33
  SourceLoc loc;
};

struct AttachDef {
  std::string ref;
  std::string scope;
  std::string bytes;
  int fill = 0;
  SourceLoc loc;
};

struct PatternItem {
  bool controller = false;
  int number = 0;      // key or controller
  int value = -1;      // velocity or controller value; -1 = pattern default
  double length = -1;  // in steps; -1 = one step
  SourceLoc loc;
};

struct PatternDef {
  std::string name;
  double step = 0.25;  // beats per step
  int velocity = 100;
  double length = -1;  // beats; -1 = steps x step
  std::vector<std::vector<PatternItem>> steps;
  SourceLoc loc;
};

struct Placement {
  int channel = 0;
  std::string pattern;
  double at = 0;
  int times = 1;
  int transpose = 0;
  double every = -1;
  SourceLoc loc;
};

struct ExplicitStream {
  StreamBlock block;
  SourceLoc loc;
};

struct Instrument {
  std::string name;
  SourceLoc loc;
  std::vector<int> nodes;
};

// One event before it is sorted into stream blocks.
struct PendingEvent {
  int64_t time;
  int channel, type, controller, value, velocity;
  Diagnostic where;  // location for messages
};

class Compiler {
 public:
  Compiler(std::string_view text, const CompileOptions& options) : text_(text), options_(options) {}

  CompileResult run() {
    InitOpcodeTable();
    tokens_ = Tokenize(text_, options_.file, &errors_);
    parse_file();
    if (errors_.empty()) build();
    CompileResult result;
    result.errors = errors_;
    result.ok = errors_.empty();
    if (result.ok) {
      result.song = std::move(song_);
      for (const NodeDef& n : nodes_) result.nodes.push_back({n.word, n.loc, n.label});
    }
    return result;
  }

 private:
  // ---- Messages ---------------------------------------------------------------

  void error(SourceLoc loc, std::string message, std::string hint = "") {
    if (errors_.size() < 50)
      errors_.push_back({options_.file, loc, -1, std::move(message), std::move(hint)});
  }

  // ---- Token cursor ---------------------------------------------------------------

  const Token& peek(size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  Token next() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
  bool is_punct(const std::string& p, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::kPunct && peek(ahead).text == p;
  }
  bool at_line_end() const {
    return peek().kind == Tok::kNewline || peek().kind == Tok::kEnd || is_punct("}");
  }
  bool expect_punct(const std::string& p, const char* what) {
    if (is_punct(p)) {
      next();
      return true;
    }
    error(peek().loc, fmt::format("expected '{}' {}", p, what),
          peek().kind == Tok::kNewline ? "the statement ends too early" : "");
    return false;
  }
  void skip_line() {
    int depth = 0;
    while (peek().kind != Tok::kEnd) {
      if (is_punct("{")) ++depth;
      if (is_punct("}")) {
        if (depth == 0) return;
        --depth;
      }
      if (peek().kind == Tok::kNewline && depth == 0) return;
      next();
    }
  }
  void skip_newlines() {
    while (peek().kind == Tok::kNewline) next();
  }
  void end_statement() {
    if (!at_line_end()) {
      error(peek().loc, fmt::format("unexpected '{}' at the end of a statement", peek().text));
      skip_line();
    }
  }

  // Steps of a braced list: the next token, or where the list ends.
  enum class StepToken { kStep, kClosed, kUnclosed };
  StepToken next_step(const char* what, Token* t) {
    skip_newlines();
    if (is_punct("}")) {
      next();
      return StepToken::kClosed;
    }
    *t = next();
    if (t->kind != Tok::kEnd) return StepToken::kStep;
    error(t->loc, fmt::format("the {} steps are not closed", what), "add '}'");
    return StepToken::kUnclosed;
  }

  // ---- Values ---------------------------------------------------------------------

  std::optional<float> parse_float_value(const char* what) {
    const Token t = peek();
    if (t.kind == Tok::kIdent && t.text == "f32" && is_punct(":", 1)) {
      next();
      next();
      const Token bits = next();
      if (const auto v = ParseFloatText("f32:" + bits.text)) return v;
      error(bits.loc, fmt::format("'{}' is not a 32-bit pattern", bits.text));
      return std::nullopt;
    }
    if (t.kind != Tok::kNumber) {
      error(t.loc, fmt::format("expected a number for {}", what));
      return std::nullopt;
    }
    next();
    std::string text = t.text;
    double scale = 1.0;
    if (text.size() > 2 && text.substr(text.size() - 2) == "st") {
      text.resize(text.size() - 2);
      scale = 1.0 / 128.0;
    }
    std::optional<float> v;
    if (scale == 1.0) {
      v = ParseFloatText(text);
    } else if (const auto d = ParseDoubleText(text)) {
      v = static_cast<float>(*d * scale);
    }
    if (!v)
      error(t.loc, fmt::format("'{}' is not a number", t.text),
            "write decimals such as 0.5, -1, 1e-3, semitones as 12st, or f32:0xBITS");
    return v;
  }

  std::optional<int64_t> parse_int(const char* what, int64_t min, int64_t max) {
    const Token t = next();
    const auto v = t.kind == Tok::kNumber ? ParseIntegerText(t.text) : std::nullopt;
    if (!v) {
      error(t.loc, fmt::format("expected a whole number for {}", what));
      return std::nullopt;
    }
    if (*v < min || *v > max) {
      error(t.loc, fmt::format("{} {} is out of range {} to {}", what, *v, min, max));
      return std::nullopt;
    }
    return v;
  }

  // Beats: a decimal or a fraction such as 1/16.
  std::optional<double> parse_beats(const char* what) {
    const Token t = next();
    auto v = t.kind == Tok::kNumber ? ParseDoubleText(t.text) : std::nullopt;
    if (v && is_punct("/")) {
      next();
      const Token d = next();
      const auto den = d.kind == Tok::kNumber ? ParseDoubleText(d.text) : std::nullopt;
      if (!den || *den == 0) {
        error(d.loc, fmt::format("'{}' is not a divisor for {}", d.text, what));
        return std::nullopt;
      }
      *v /= *den;
    }
    if (!v || *v < 0) {
      error(t.loc, fmt::format("expected a number of beats for {} (such as 4, 1.5 or 1/16)", what));
      return std::nullopt;
    }
    return v;
  }

  std::optional<ClauseValue> parse_clause_value() {
    ClauseValue v;
    const Token t = peek();
    if (is_punct("[")) {
      next();
      v.kind = ClauseValue::kWords;
      while (!is_punct("]")) {
        const Token w = next();
        const auto n = w.kind == Tok::kNumber ? ParseIntegerText(w.text) : std::nullopt;
        if (!n) {
          error(w.loc, "expected a word value in the list");
          return std::nullopt;
        }
        v.words.push_back(*n);
        if (is_punct(",")) next();
      }
      next();
      return v;
    }
    if (t.kind == Tok::kString) {
      next();
      v.kind = ClauseValue::kString;
      v.text = t.text;
      return v;
    }
    if (t.kind != Tok::kIdent && t.kind != Tok::kNumber) {
      error(t.loc, "expected a value after '='");
      return std::nullopt;
    }
    next();
    v.kind = t.kind == Tok::kIdent ? ClauseValue::kIdent : ClauseValue::kNumber;
    v.text = t.text;
    if (is_punct("..")) {
      next();
      const Token e = next();
      if (e.kind != Tok::kIdent && e.kind != Tok::kNumber) {
        error(e.loc, "expected the end of the range after '..'");
        return std::nullopt;
      }
      v.kind = ClauseValue::kRange;
      v.text2 = e.text;
    }
    return v;
  }

  bool parse_clauses(std::vector<Clause>* clauses) {
    while (!at_line_end() && !is_punct(")") && !is_punct(",") && !is_punct("{")) {
      const Token name = next();
      if (name.kind != Tok::kIdent) {
        error(name.loc, fmt::format("expected a parameter name, not '{}'", name.text),
              "parameters look like name=value or a bare flag name");
        return false;
      }
      Clause c{name.text, {}, name.loc};
      if (is_punct("=")) {
        next();
        auto v = parse_clause_value();
        if (!v) return false;
        c.value = *v;
      }
      clauses->push_back(std::move(c));
    }
    return true;
  }

  // ---- Nodes --------------------------------------------------------------------

  // KIND '(' inputs ')' clauses, the kind token being next.
  int parse_node(const std::string& label, int global, int parent_global) {
    const Token kind = next();
    const int index = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    {
      NodeDef& n = nodes_.back();
      n.label = label;
      n.scope = scope_;
      n.channel = channel_;
      n.loc = kind.loc;
      n.global = global >= 0 ? global : parent_global;
      n.opcode = OpcodeByName(kind.text);
      if (n.opcode < 0 || n.opcode == op::kConstant) {
        std::vector<std::string> names;
        for (int op = 0; op < kOpcodeCount; ++op)
          if (OpcodeTable[op].name && op != op::kConstant) names.push_back(OpcodeTable[op].name);
        const std::string close = ClosestName(kind.text, names);
        error(kind.loc, fmt::format("unknown node kind '{}'", kind.text),
              kind.text == "Constant" ? "write constants as numbers or declare them with 'const'"
              : close.empty()         ? "node kinds are written in CamelCase, e.g. UnisonOscillator"
                                      : fmt::format("did you mean '{}'?", close));
      }
      if (scope_.empty() == false && n.global < 0) n.global = 0;
    }
    if (!expect_punct("(", "after the node kind")) return -1;
    std::vector<Input> inputs;
    while (!is_punct(")")) {
      auto in = parse_input(nodes_[index].global);
      if (!in) return -1;
      inputs.push_back(*in);
      if (is_punct(",")) {
        next();
      } else if (!is_punct(")")) {
        error(peek().loc, "expected ',' or ')' in the input list");
        return -1;
      }
    }
    next();
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return -1;
    NodeDef& n = nodes_[index];
    n.inputs = std::move(inputs);
    n.clauses = std::move(clauses);
    return index;
  }

  std::optional<Input> parse_input(int parent_global) {
    Input in;
    in.loc = peek().loc;
    if (is_punct("(")) {
      next();
      const auto left = parse_float_value("the left value of a stereo pair");
      if (!left || !expect_punct(",", "between the two values of a stereo pair")) return {};
      const auto right = parse_float_value("the right value of a stereo pair");
      if (!right || !expect_punct(")", "after a stereo pair")) return {};
      in.kind = Input::kStereo;
      in.bits[0] = FloatBits(*left);
      in.bits[1] = FloatBits(*right);
      return in;
    }
    const Token t = peek();
    if (t.kind == Tok::kNumber || (t.kind == Tok::kIdent && t.text == "f32" && is_punct(":", 1))) {
      const auto v = parse_float_value("an input");
      if (!v) return {};
      in.kind = Input::kMono;
      in.bits[0] = FloatBits(*v);
      return in;
    }
    if (t.kind == Tok::kIdent && is_punct("(", 1)) {
      in.kind = Input::kNode;
      in.node = parse_node("", -1, parent_global);
      if (in.node < 0) return {};
      return in;
    }
    if (t.kind == Tok::kIdent) {
      next();
      in.kind = Input::kRef;
      in.name = t.text;
      return in;
    }
    error(t.loc, fmt::format("expected an input (a label, a node, a number or a stereo pair), "
                             "not '{}'",
                             t.text));
    return {};
  }

  // ---- Statements ---------------------------------------------------------------

  void parse_file() {
    while (true) {
      skip_newlines();
      if (peek().kind == Tok::kEnd) break;
      if (is_punct("}")) {
        error(peek().loc, "'}' without a block to close");
        next();
        continue;
      }
      parse_statement(false);
    }
  }

  void parse_block(const char* what) {
    if (!expect_punct("{", what)) {
      skip_line();
      return;
    }
    while (true) {
      skip_newlines();
      if (is_punct("}")) {
        next();
        return;
      }
      if (peek().kind == Tok::kEnd) {
        error(peek().loc, fmt::format("the block {} is not closed", what), "add '}'");
        return;
      }
      parse_statement(true);
    }
  }

  void parse_statement(bool in_block) {
    const Token t = peek();
    if (t.kind != Tok::kIdent) {
      error(t.loc, fmt::format("expected a statement, not '{}'", t.text));
      next();
      skip_line();
      return;
    }
    const std::string& k = t.text;
    const bool keyword_use = !is_punct("=", 1);
    if (keyword_use && (k == "global" || k == "voice")) {
      next();
      parse_node_statement(k == "global" ? 1 : 0);
    } else if (is_punct("=", 1) || is_punct("(", 1)) {
      parse_node_statement(-1);
    } else if (in_block && !scope_.empty()) {
      error(t.loc, fmt::format("'{}' does not belong in an instrument block", k),
            "an instrument holds node definitions only");
      skip_line();
    } else if (k == "instrument") {
      parse_instrument();
    } else if (k == "channel" && !in_block) {
      parse_channel();
    } else if (in_block) {
      error(t.loc, fmt::format("'{}' does not belong in a channel block", k),
            "a channel holds node definitions and instruments");
      skip_line();
    } else if (k == "title" || k == "author") {
      next();
      const Token v = next();
      if (v.kind != Tok::kString) {
        error(v.loc, fmt::format("{} needs a quoted text", k));
      } else {
        song_.metadata.emplace_back(k, v.text);
      }
      end_statement();
    } else if (k == "meta") {
      next();
      const Token key = next();
      const Token v = next();
      if (key.kind != Tok::kString || v.kind != Tok::kString) {
        error(key.loc, "meta needs a quoted key and a quoted value");
      } else {
        song_.metadata.emplace_back(key.text, v.text);
      }
      end_statement();
    } else if (k == "tempo") {
      next();
      tempo_loc_ = t.loc;
      if (const auto v = parse_float_value("the tempo")) tempo_ = v;
      end_statement();
    } else if (k == "length") {
      next();
      if (const auto v = parse_int("the length in frames", 0, kMaxTotalSamples)) length_ = v;
      end_statement();
    } else if (k == "block") {
      next();
      const Token v = peek();
      if (const auto n = parse_int("the block length", 16, kMaxSamplesPerBlock)) {
        if (*n % 16 != 0) {
          error(v.loc, fmt::format("block length {} is not a multiple of 16", *n));
        } else {
          block_ = static_cast<int32_t>(*n);
        }
      }
      end_statement();
    } else if (k == "layout") {
      next();
      const Token v = next();
      if (v.text != "explicit") {
        error(v.loc, "the only layout setting is 'layout explicit'");
      } else {
        explicit_ = true;
        explicit_loc_ = t.loc;
      }
      end_statement();
    } else if (k == "const" || k == "stereo") {
      parse_constant(k == "stereo");
    } else if (k == "arpeggio") {
      parse_arpeggio();
    } else if (k == "attach") {
      parse_attach();
    } else if (k == "pattern") {
      parse_pattern();
    } else if (k == "play") {
      parse_play();
    } else if (k == "midi") {
      next();
      const Token v = next();
      if (v.kind != Tok::kString) {
        error(v.loc, "midi needs a quoted file name");
      } else {
        midi_sources_.push_back({v.text, v.loc});
      }
      end_statement();
    } else if (k == "stream") {
      parse_stream();
    } else {
      static const std::vector<std::string> kKeywords = {
          "title",  "author",     "meta",     "tempo",  "length",  "block", "layout",
          "const",  "stereo",     "arpeggio", "attach", "pattern", "play",  "midi",
          "stream", "instrument", "channel",  "global", "voice"};
      const std::string close = ClosestName(k, kKeywords);
      error(t.loc, fmt::format("unknown statement '{}'", k),
            close.empty() ? "a node is defined as: label = Kind(inputs) parameters"
                          : fmt::format("did you mean '{}'?", close));
      skip_line();
    }
  }

  void parse_node_statement(int global) {
    std::string label;
    if (is_punct("=", 1)) {
      const Token l = next();
      label = l.text;
      next();
      if (label.find('.') != std::string::npos) {
        error(l.loc, fmt::format("label '{}' may not contain '.'", label),
              "'.' separates an instrument from its labels");
      }
      if (peek().kind != Tok::kIdent || !is_punct("(", 1)) {
        error(peek().loc, fmt::format("expected a node kind after '{} ='", label),
              "a node is defined as: label = Kind(inputs) parameters");
        skip_line();
        return;
      }
    }
    const int index = parse_node(label, global, scope_.empty() ? -1 : 0);
    if (index < 0) {
      skip_line();
      return;
    }
    if (!label.empty()) {
      const std::string key = scope_.empty() ? label : scope_ + "." + label;
      if (labels_.count(key) || constant_labels_.count(key)) {
        error(nodes_[index].loc, fmt::format("label '{}' is defined twice", label));
      } else {
        labels_[key] = index;
      }
    }
    if (!scope_.empty()) instruments_.back().nodes.push_back(index);
    end_statement();
  }

  void parse_instrument() {
    const Token kw = next();
    const Token name = next();
    if (name.kind != Tok::kIdent || name.text.find('.') != std::string::npos) {
      error(name.loc, "instrument needs a name");
      skip_line();
      return;
    }
    if (!scope_.empty()) {
      error(kw.loc, "instruments do not nest");
      skip_line();
      return;
    }
    for (const Instrument& i : instruments_)
      if (i.name == name.text)
        error(name.loc, fmt::format("instrument '{}' is defined twice", name.text));
    instruments_.push_back({name.text, name.loc, {}});
    const size_t first_node = nodes_.size();
    scope_ = name.text;
    parse_block("after the instrument name");
    scope_.clear();
    // Inline nodes belong to the instrument as well.
    auto& list = instruments_.back().nodes;
    list.clear();
    for (size_t k = first_node; k < nodes_.size(); ++k) list.push_back(static_cast<int>(k));
  }

  void parse_channel() {
    next();
    const Token n = peek();
    const auto ch = parse_int("the channel", 0, kChannelCount - 1);
    if (!ch) {
      skip_line();
      return;
    }
    if (channel_blocks_.count(static_cast<int>(*ch)))
      error(n.loc, fmt::format("channel {} has two blocks", *ch), "merge them into one");
    channel_blocks_.insert(static_cast<int>(*ch));
    channel_ = static_cast<int>(*ch);
    parse_block("after the channel number");
    channel_ = -1;
  }

  void parse_constant(bool stereo) {
    const Token kw = next();
    const Token name = next();
    if (name.kind != Tok::kIdent || !expect_punct("=", "after the constant's name")) {
      error(name.loc,
            fmt::format("{} needs a name and a value: {} NAME = VALUE", kw.text, kw.text));
      skip_line();
      return;
    }
    ConstDef c;
    c.label = name.text;
    c.stereo = stereo;
    c.loc = name.loc;
    if (stereo) {
      if (!expect_punct("(", "before a stereo pair")) return skip_line();
      const auto l = parse_float_value("the left value");
      if (!l || !expect_punct(",", "between the two values")) return skip_line();
      const auto r = parse_float_value("the right value");
      if (!r || !expect_punct(")", "after the stereo pair")) return skip_line();
      c.bits[0] = FloatBits(*l);
      c.bits[1] = FloatBits(*r);
    } else {
      const auto v = parse_float_value("the constant");
      if (!v) return skip_line();
      c.bits[0] = FloatBits(*v);
    }
    if (labels_.count(c.label) || constant_labels_.count(c.label)) {
      error(name.loc, fmt::format("label '{}' is defined twice", c.label));
    } else {
      constant_labels_[c.label] = static_cast<int>(constants_.size());
    }
    constants_.push_back(c);
    end_statement();
  }

  void parse_arpeggio() {
    next();
    const Token name = next();
    if (name.kind != Tok::kIdent) {
      error(name.loc, "arpeggio needs a name");
      return skip_line();
    }
    ArpDef arp{name.text, {}, name.loc};
    int loop = 0;
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return skip_line();
    bool raw = false;
    for (const Clause& c : clauses) {
      const auto v =
          c.value.kind == ClauseValue::kNumber ? ParseIntegerText(c.value.text) : std::nullopt;
      if (c.name == "loop" && v && *v >= 0 && *v <= 0xFFFF) {
        loop = static_cast<int>(*v);
        if (loop > 31) error(c.loc, fmt::format("loop step {} is above 31", loop));
      } else if (c.name == "words" && c.value.kind == ClauseValue::kWords &&
                 c.value.words.size() == kPatternWords) {
        for (int64_t w : c.value.words) arp.words.push_back(static_cast<uint16_t>(w));
        raw = true;
      } else {
        error(c.loc, fmt::format("arpeggio has no setting '{}'", c.name),
              "use loop=STEP, or words=[...] with 33 words");
      }
    }
    if (!raw) {
      arp.words.push_back(static_cast<uint16_t>(loop));
      skip_newlines();
      if (!expect_punct("{", "before the arpeggio steps")) return skip_line();
      Token s;
      for (StepToken at; (at = next_step("arpeggio", &s)) != StepToken::kClosed;) {
        if (at == StepToken::kUnclosed) return;
        uint16_t word = 0;
        if (s.kind == Tok::kPunct && (s.text == "." || s.text == "-")) {
          word = 0;
        } else if (s.kind == Tok::kPunct && s.text == "|") {
          continue;
        } else if (s.kind == Tok::kPunct && s.text == "~") {
          word = 0x20;
        } else if (s.kind == Tok::kNumber && s.text.rfind("0x", 0) == 0) {
          const auto v = ParseIntegerText(s.text);
          if (!v || *v > 0xFFFF) error(s.loc, fmt::format("'{}' is not a step word", s.text));
          word = static_cast<uint16_t>(v.value_or(0));
        } else if (s.kind == Tok::kNumber) {
          const auto vel = ParseIntegerText(s.text);
          if (!vel || *vel < 1 || *vel > 255) {
            error(s.loc, fmt::format("arpeggio step '{}' is not a velocity 1 to 255", s.text),
                  "steps are VELOCITY[+T|-T][/DIVIDER], '.' for a rest, '~' to tie");
            continue;
          }
          int transpose = 0, divider = 3;
          if (peek().kind == Tok::kNumber && (peek().text[0] == '+' || peek().text[0] == '-')) {
            const Token tt = next();
            const auto tv = ParseIntegerText(tt.text);
            if (!tv || *tv < -32 || *tv > 31) {
              error(tt.loc, fmt::format("transpose {} is out of range -32 to 31", tt.text));
            } else {
              transpose = static_cast<int>(*tv);
            }
          }
          if (is_punct("/")) {
            next();
            const Token d = next();
            static const std::map<std::string, int> kDividers = {
                {"3", 0}, {"2", 1}, {"1.5", 2}, {"1", 3}};
            const auto it = kDividers.find(d.text);
            if (it == kDividers.end()) {
              error(d.loc, fmt::format("gate divider {} is not 3, 2, 1.5 or 1", d.text));
            } else {
              divider = it->second;
            }
          }
          word = static_cast<uint16_t>((*vel << 8) | (divider << 6) | (transpose + 32));
        } else {
          error(s.loc, fmt::format("unexpected '{}' in arpeggio steps", s.text),
                "steps are VELOCITY[+T|-T][/DIVIDER], '.' for a rest, '~' to tie");
          continue;
        }
        if (arp.words.size() >= kPatternWords) {
          error(s.loc, "an arpeggio pattern has at most 32 steps");
          continue;
        }
        arp.words.push_back(word);
      }
      arp.words.resize(kPatternWords, 0);
    }
    for (const ArpDef& a : arps_)
      if (a.name == arp.name)
        error(name.loc, fmt::format("arpeggio '{}' is defined twice", arp.name));
    if (arps_.size() >= 32) error(name.loc, "a song holds at most 32 arpeggio patterns");
    arps_.push_back(arp);
    end_statement();
  }

  void parse_attach() {
    next();
    const Token ref = next();
    if (ref.kind != Tok::kIdent) {
      error(ref.loc, "attach needs the label of a node");
      return skip_line();
    }
    AttachDef a{ref.text, "", "", 0, ref.loc};
    bool raw = false;
    if (peek().kind == Tok::kIdent && peek().text == "bytes") {
      next();
      raw = true;
    }
    const Token text = next();
    if (text.kind != Tok::kString) {
      error(text.loc, "attach needs a quoted text");
      return skip_line();
    }
    a.bytes = text.text;
    if (!raw) a.bytes.push_back('\0');
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return skip_line();
    for (const Clause& c : clauses) {
      const auto v =
          c.value.kind == ClauseValue::kNumber ? ParseIntegerText(c.value.text) : std::nullopt;
      if (c.name == "fill" && v && *v >= 0 && *v <= 255) {
        a.fill = static_cast<int>(*v);
      } else {
        error(c.loc, fmt::format("attach has no setting '{}'", c.name), "only fill=BYTE");
      }
    }
    if (a.bytes.size() > 0xFFFF) error(text.loc, "an attachment holds at most 65535 bytes");
    attachments_.push_back(a);
    end_statement();
  }

  std::optional<PatternItem> parse_pattern_item(const Token& t) {
    PatternItem item;
    item.loc = t.loc;
    if (t.kind == Tok::kIdent && t.text.size() > 2 && t.text.substr(0, 2) == "cc" &&
        is_punct("=")) {
      const auto n = ParseIntegerText(t.text.substr(2));
      next();
      const Token v = next();
      const int64_t value = v.kind == Tok::kNumber ? ParseIntegerText(v.text).value_or(-1) : -1;
      if (!n || *n < 0 || *n > 127 || value < 0 || value > 255) {
        error(t.loc, "a controller step is ccN=VALUE with N 0 to 127 and VALUE 0 to 255");
        return std::nullopt;
      }
      item.controller = true;
      item.number = static_cast<int>(*n);
      item.value = static_cast<int>(value);
      return item;
    }
    const auto key = ParseNoteName(t.text);
    if (!key || (t.kind != Tok::kIdent && t.kind != Tok::kNumber)) {
      error(t.loc, fmt::format("'{}' is not a note", t.text),
            "notes are names such as c4, f#3, eb5 or key numbers 0 to 127; '.' is a rest");
      return std::nullopt;
    }
    item.number = *key;
    return item;
  }

  // ':VEL' and '~LEN' after a note or chord.
  bool parse_note_suffix(std::vector<PatternItem>* items, size_t first) {
    while (is_punct(":") || is_punct("~")) {
      const bool velocity = next().text == ":";
      const Token v = next();
      const auto d = v.kind == Tok::kNumber ? ParseDoubleText(v.text) : std::nullopt;
      if (velocity) {
        const auto n = v.kind == Tok::kNumber ? ParseIntegerText(v.text) : std::nullopt;
        if (!n || *n < 0 || *n > 255) {
          error(v.loc, "velocity after ':' must be 0 to 255");
          return false;
        }
        for (size_t k = first; k < items->size(); ++k)
          if (!(*items)[k].controller) (*items)[k].value = static_cast<int>(*n);
      } else {
        if (!d || *d <= 0) {
          error(v.loc, "length after '~' must be a positive number of steps");
          return false;
        }
        for (size_t k = first; k < items->size(); ++k) (*items)[k].length = *d;
      }
    }
    return true;
  }

  void parse_pattern() {
    next();
    const Token name = next();
    if (name.kind != Tok::kIdent) {
      error(name.loc, "pattern needs a name");
      return skip_line();
    }
    PatternDef p;
    p.name = name.text;
    p.loc = name.loc;
    while (peek().kind == Tok::kIdent) {
      const Token key = next();
      if (!expect_punct("=", "after a pattern setting")) return skip_line();
      if (key.text == "step") {
        const auto v = parse_beats("step");
        if (!v || *v <= 0) return skip_line();
        p.step = *v;
      } else if (key.text == "length") {
        const auto v = parse_beats("length");
        if (!v) return skip_line();
        p.length = *v;
      } else if (key.text == "vel") {
        const auto v = parse_int("vel", 0, 255);
        if (!v) return skip_line();
        p.velocity = static_cast<int>(*v);
      } else {
        error(key.loc, fmt::format("pattern has no setting '{}'", key.text),
              "use step=BEATS, length=BEATS and vel=VELOCITY");
        return skip_line();
      }
    }
    skip_newlines();
    if (!expect_punct("{", "before the pattern steps")) return skip_line();
    Token t;
    for (StepToken at; (at = next_step("pattern", &t)) != StepToken::kClosed;) {
      if (at == StepToken::kUnclosed) return;
      if (t.kind == Tok::kPunct && t.text == "|") continue;
      std::vector<PatternItem> step;
      if (t.kind == Tok::kPunct && (t.text == "." || t.text == "-")) {
        p.steps.push_back({});
        continue;
      }
      if (t.kind == Tok::kPunct && t.text == "[") {
        while (!is_punct("]")) {
          const Token u = next();
          if (u.kind == Tok::kEnd || u.kind == Tok::kNewline) {
            error(u.loc, "chord is not closed", "add ']'");
            return;
          }
          auto item = parse_pattern_item(u);
          if (!item) continue;
          const size_t first = step.size();
          step.push_back(*item);
          if (!parse_note_suffix(&step, first)) return skip_line();
        }
        next();
      } else {
        auto item = parse_pattern_item(t);
        if (!item) continue;
        step.push_back(*item);
      }
      if (!parse_note_suffix(&step, 0)) return skip_line();
      p.steps.push_back(std::move(step));
    }
    for (const PatternDef& q : patterns_)
      if (q.name == p.name) error(name.loc, fmt::format("pattern '{}' is defined twice", p.name));
    patterns_.push_back(std::move(p));
    end_statement();
  }

  void parse_play() {
    const Token kw = next();
    Placement pl;
    pl.loc = kw.loc;
    const auto ch = parse_int("the channel", 0, kChannelCount - 1);
    if (!ch) return skip_line();
    pl.channel = static_cast<int>(*ch);
    const Token name = next();
    if (name.kind != Tok::kIdent) {
      error(name.loc, "play needs a pattern name: play CHANNEL PATTERN at BEATS");
      return skip_line();
    }
    pl.pattern = name.text;
    pl.loc = name.loc;
    if (!(peek().kind == Tok::kIdent && peek().text == "at")) {
      error(peek().loc, "expected 'at BEATS' after the pattern name");
      return skip_line();
    }
    next();
    const auto at = parse_beats("the start");
    if (!at) return skip_line();
    pl.at = *at;
    while (peek().kind == Tok::kIdent) {
      const Token key = next();
      if (!expect_punct("=", "after a play setting")) return skip_line();
      if (key.text == "times") {
        const auto v = parse_int("times", 1, 1 << 20);
        if (!v) return skip_line();
        pl.times = static_cast<int>(*v);
      } else if (key.text == "transpose") {
        const auto v = parse_int("transpose", -127, 127);
        if (!v) return skip_line();
        pl.transpose = static_cast<int>(*v);
      } else if (key.text == "every") {
        const auto v = parse_beats("every");
        if (!v) return skip_line();
        pl.every = *v;
      } else {
        error(key.loc, fmt::format("play has no setting '{}'", key.text),
              "use times=N, every=BEATS and transpose=SEMITONES");
        return skip_line();
      }
    }
    placements_.push_back(pl);
    end_statement();
  }

  void parse_stream() {
    const Token kw = next();
    ExplicitStream s;
    s.loc = kw.loc;
    int type = 0;
    if (peek().kind == Tok::kIdent && peek().text == "raw") {
      next();
      const Token h = next();
      const auto v = h.kind == Tok::kNumber ? ParseIntegerText(h.text) : std::nullopt;
      if (!v || *v < 0 || *v > 0xFFFFFFFFLL || (*v & 0xFFFF) != 0) {
        error(h.loc, "stream raw needs the header's upper 16 bits, such as 0x31000000");
        return skip_line();
      }
      s.block.header = static_cast<uint32_t>(*v);
    } else {
      const auto ch = parse_int("the channel", 0, kChannelCount - 1);
      if (!ch) return skip_line();
      const Token t = next();
      int cc = 0;
      if (t.text == "off") {
        type = kStreamNoteOff;
      } else if (t.text == "on") {
        type = kStreamNoteOn;
      } else if (t.text == "cc") {
        type = kStreamController;
        const auto n = parse_int("the controller", 0, 127);
        if (!n) return skip_line();
        cc = static_cast<int>(*n);
      } else {
        error(t.loc, "stream type must be off, on or cc N");
        return skip_line();
      }
      s.block.header = StreamBlock::make_header(static_cast<int>(*ch), type, cc);
    }
    type = s.block.type();
    skip_newlines();
    if (!expect_punct("{", "before the stream events")) return skip_line();
    while (true) {
      skip_newlines();
      if (is_punct("}")) {
        next();
        break;
      }
      const Token t = next();
      if (t.kind == Tok::kEnd) {
        error(t.loc, "the stream events are not closed", "add '}'");
        return;
      }
      const auto time = t.kind == Tok::kNumber ? ParseIntegerText(t.text) : std::nullopt;
      if (!time || *time < 0 || *time > kMaxEventTime || !expect_punct(":", "after a time")) {
        error(t.loc,
              "stream events are TIME:VALUE (TIME:KEY:VELOCITY for note-ons), TIME in "
              "blocks below 2^24");
        return skip_line();
      }
      StreamEvent e{static_cast<uint32_t>(*time), 0, 0};
      const auto value = parse_int("the event value", 0, 255);
      if (!value) return skip_line();
      e.value = static_cast<int>(*value);
      if (type == kStreamNoteOn) {
        if (!expect_punct(":", "before a note-on's velocity")) return skip_line();
        const auto vel = parse_int("the velocity", 0, 255);
        if (!vel) return skip_line();
        e.velocity = static_cast<int>(*vel);
      }
      if (!s.block.events.empty() && e.time < s.block.events.back().time)
        error(t.loc, "stream events go back in time", "list the events of a stream in time order");
      s.block.events.push_back(e);
    }
    if (s.block.events.size() > kMaxBlockEvents)
      error(kw.loc, fmt::format("a stream block holds at most {} events", kMaxBlockEvents));
    streams_.push_back(std::move(s));
    end_statement();
  }

  // ---- Resolution and layout ------------------------------------------------------

  int find_instrument(const std::string& name) const {
    for (size_t k = 0; k < instruments_.size(); ++k)
      if (instruments_[k].name == name) return static_cast<int>(k);
    return -1;
  }

  // The VoiceRoot that tops an instrument, or -1 with a message.
  int instrument_root(int inst, SourceLoc loc) {
    std::vector<int> roots;
    for (int n : instruments_[inst].nodes)
      if (nodes_[n].opcode == op::kVoiceRoot) roots.push_back(n);
    if (roots.size() == 1) return roots[0];
    error(loc,
          fmt::format("instrument '{}' has {} VoiceRoot nodes", instruments_[inst].name,
                      roots.size()),
          roots.empty() ? "an instrument is topped by a VoiceRoot(signal, amplitude, alive)"
                        : fmt::format("name one of them, e.g. {}.LABEL", instruments_[inst].name));
    return -1;
  }

  void resolve_input(const NodeDef& owner, Input* in) {
    if (in->kind == Input::kNode) {
      in->target_node = in->node;
      return;
    }
    if (in->kind != Input::kRef) return;
    const std::string& name = in->name;
    if (!owner.scope.empty()) {
      const auto it = labels_.find(owner.scope + "." + name);
      if (it != labels_.end()) {
        in->target_node = it->second;
        return;
      }
    }
    if (const auto it = labels_.find(name); it != labels_.end()) {
      in->target_node = it->second;
      return;
    }
    if (const auto it = constant_labels_.find(name); it != constant_labels_.end()) {
      in->target_const = it->second;
      return;
    }
    if (const int inst = find_instrument(name); inst >= 0) {
      in->target_node = instrument_root(inst, in->loc);
      return;
    }
    if (!explicit_ && name.size() >= 3 && name.substr(0, 2) == "ch") {
      const auto ch = ParseIntegerText(name.substr(2));
      if (ch && *ch >= 0 && *ch < kChannelCount && channel_root_[*ch] >= 0) {
        in->target_node = channel_root_[*ch];
        return;
      }
    }
    std::vector<std::string> names;
    for (const auto& [label, index] : labels_) names.push_back(label);
    for (const auto& [label, index] : constant_labels_) names.push_back(label);
    for (const Instrument& i : instruments_) names.push_back(i.name);
    const std::string close = ClosestName(name, names);
    error(in->loc, fmt::format("unknown label '{}'", name),
          close.empty() ? "" : fmt::format("did you mean '{}'?", close));
  }

  int add_default_node(int opcode, std::vector<Input> inputs, int channel) {
    NodeDef n;
    n.opcode = opcode;
    n.inputs = std::move(inputs);
    n.channel = channel;
    n.global = 1;
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }

  Input mono_input(float v) {
    Input in;
    in.kind = Input::kMono;
    in.bits[0] = FloatBits(v);
    return in;
  }

  // Authoring layout: the root, the ChannelRoots and the ChannelInstruments at
  // their fixed positions, defaults where the source gives none.
  std::vector<int> fixed_layout() {
    std::vector<int> order;
    int instruments[kChannelCount];
    for (int ch = 0; ch < kChannelCount; ++ch) {
      channel_root_[ch] = instruments[ch] = -1;
    }
    int root = -1;
    if (const auto it = labels_.find("root"); it != labels_.end()) root = it->second;
    for (size_t k = 0; k < nodes_.size(); ++k) {
      const NodeDef& n = nodes_[k];
      const bool is_root = n.opcode == op::kChannelRoot;
      if (!is_root && n.opcode != op::kChannelInstruments) continue;
      if (n.channel < 0) {
        error(n.loc, fmt::format("{} belongs in a channel block", OpcodeTable[n.opcode].name),
              "write: channel N { ... }");
        continue;
      }
      int& slot = is_root ? channel_root_[n.channel] : instruments[n.channel];
      if (slot >= 0) {
        error(n.loc,
              fmt::format("channel {} has a second {}", n.channel, OpcodeTable[n.opcode].name),
              "each channel has one ChannelRoot and one ChannelInstruments");
        continue;
      }
      slot = static_cast<int>(k);
    }
    for (int ch = 0; ch < kChannelCount; ++ch) {
      if (instruments[ch] < 0) instruments[ch] = add_default_node(op::kChannelInstruments, {}, ch);
      if (channel_root_[ch] < 0) {
        Input mix;
        mix.kind = Input::kNode;
        mix.node = instruments[ch];
        channel_root_[ch] = add_default_node(op::kChannelRoot, {mix, mono_input(1.0f)}, ch);
      }
    }
    if (root < 0) {
      std::vector<Input> all;
      for (int ch = 0; ch < kChannelCount; ++ch) {
        Input in;
        in.kind = Input::kNode;
        in.node = channel_root_[ch];
        all.push_back(in);
      }
      const int sum = add_default_node(op::kSum, all, -1);
      Input mix;
      mix.kind = Input::kNode;
      mix.node = sum;
      root = add_default_node(op::kMasterOut, {mix, mono_input(1.0f)}, -1);
    } else if (!nodes_[root].scope.empty()) {
      error(nodes_[root].loc, "the root node cannot belong to an instrument");
    } else if (nodes_[root].opcode == op::kChannelRoot ||
               nodes_[root].opcode == op::kChannelInstruments) {
      error(nodes_[root].loc, "the root node cannot be a channel's own node",
            "use MasterOut(mix, gain) and take the channels in as its mix");
      return {};
    }
    order.push_back(root);
    for (int ch = 0; ch < kChannelCount; ++ch) order.push_back(channel_root_[ch]);
    for (int ch = 0; ch < kChannelCount; ++ch) order.push_back(instruments[ch]);
    std::set<int> placed(order.begin(), order.end());
    for (size_t k = 0; k < nodes_.size(); ++k)
      if (!placed.count(static_cast<int>(k))) order.push_back(static_cast<int>(k));
    const NodeDef& r = nodes_[root];
    if (r.opcode >= 0 && (r.inputs.size() != 2 || OpcodeTable[r.opcode].param_words != 0))
      error(r.loc, "the root node needs two inputs and no parameters", "use MasterOut(mix, gain)");
    return order;
  }

  uint32_t constant_word(bool stereo, const uint32_t bits[2]) {
    for (const ConstDef& c : constants_)
      if (c.stereo == stereo && c.bits[0] == bits[0] && (!stereo || c.bits[1] == bits[1]))
        return static_cast<uint32_t>(&c - constants_.data());
    ConstDef c;
    c.stereo = stereo;
    c.bits[0] = bits[0];
    c.bits[1] = stereo ? bits[1] : 0;
    constants_.push_back(c);
    return static_cast<uint32_t>(constants_.size() - 1);
  }

  bool reaches(int from, int target, std::set<int>* seen) {
    if (from == target) return true;
    if (!seen->insert(from).second) return false;
    for (const Input& in : nodes_[from].inputs)
      if (in.target_node >= 0 && reaches(in.target_node, target, seen)) return true;
    return false;
  }

  void build() {
    // Global flags.
    for (NodeDef& n : nodes_) n.is_global = n.global != 0;

    if (explicit_) {
      for (int ch = 0; ch < kChannelCount; ++ch) channel_root_[ch] = -1;
    }
    std::vector<int> order;
    if (explicit_) {
      for (size_t k = 0; k < nodes_.size(); ++k) order.push_back(static_cast<int>(k));
    } else {
      order = fixed_layout();
      if (order.empty()) return;
    }
    for (NodeDef& n : nodes_)
      for (Input& in : n.inputs) resolve_input(n, &in);
    if (!errors_.empty()) return;

    // Inputs, parameters and the per-voice rule.
    for (int k : order) {
      NodeDef& n = nodes_[k];
      if (n.opcode < 0) continue;
      const KindInfo& kind = OpcodeTable[n.opcode];
      const int count = static_cast<int>(n.inputs.size());
      if (count < kind.min_inputs || count > kind.max_inputs) {
        error(n.loc,
              kind.min_inputs == kind.max_inputs
                  ? fmt::format("{} takes {} inputs, not {}", kind.name, kind.min_inputs, count)
                  : fmt::format("{} takes {} to {} inputs, not {}", kind.name, kind.min_inputs,
                                kind.max_inputs, count));
      }
      ParamContext context;
      context.channel = n.channel;
      context.pattern_index = [this](const std::string& name) {
        for (size_t p = 0; p < arps_.size(); ++p)
          if (arps_[p].name == name) return static_cast<int>(p);
        return -1;
      };
      ParamError perr;
      if (!EncodeParams(n.opcode, kind.param_words, n.clauses, context, &n.params, &perr))
        error(perr.loc.line ? perr.loc : n.loc, perr.message, perr.hint);
      for (size_t i = 0; i < n.inputs.size(); ++i) {
        const Input& in = n.inputs[i];
        if (in.target_node < 0) continue;
        const NodeDef& t = nodes_[in.target_node];
        if (n.is_global && !t.is_global && !(n.opcode == op::kVoiceManager && i == 0)) {
          std::set<int> seen;
          const bool cycle = reaches(in.target_node, k, &seen);
          error(in.loc,
                fmt::format("global {} cannot take the per-voice node{} as input {}{}", kind.name,
                            t.label.empty() ? "" : " '" + t.label + "'", i,
                            cycle ? "; the cycle it closes leads from a voice back into the "
                                    "global graph"
                                  : ""),
                cycle ? "a voice reaches global nodes only through its VoiceManager's "
                        "instrument input; make the nodes of the cycle per-voice"
                      : "declare the consumer inside the instrument, or mark the input "
                        "'global'");
        }
        if (n.opcode == op::kChannelInstruments && t.opcode != op::kVoiceManager)
          error(in.loc, "the inputs of ChannelInstruments must be VoiceManagers");
      }
    }
    if (!errors_.empty()) return;

    // Word indices of the node area.
    uint64_t word = 0;
    for (int k : order) {
      NodeDef& n = nodes_[k];
      n.word = static_cast<uint32_t>(word);
      word += 1 + n.inputs.size() + n.params.size();
    }
    if (word > 0xFFFF) {
      error({}, fmt::format("the node area needs {} words; word indices stop at 65535", word),
            "a song holds fewer or smaller nodes");
      return;
    }
    if (!explicit_) {
      // The fixed positions hold by construction; check the sizes the layout needs.
      for (int ch = 0; ch < kChannelCount; ++ch) {
        if (nodes_[order[1 + ch]].word != 3 + 3 * static_cast<uint32_t>(ch) ||
            nodes_[order[1 + ch]].inputs.size() != 2)
          error(nodes_[order[1 + ch]].loc, "a ChannelRoot takes two inputs: mix and gain");
      }
    }
    if (!errors_.empty()) return;
    const uint32_t first_constant = static_cast<uint32_t>(word);

    // Constant pools: declared constants first, then numbers in order of first use.
    for (int k : order) {
      for (Input& in : nodes_[k].inputs) {
        if (in.kind == Input::kMono || in.kind == Input::kStereo)
          in.target_const = static_cast<int>(constant_word(in.kind == Input::kStereo, in.bits));
      }
    }
    uint32_t w = first_constant;
    for (ConstDef& c : constants_)
      if (!c.stereo) {
        c.word = w;
        w += 2;
      }
    const uint32_t first_stereo = w;
    for (ConstDef& c : constants_)
      if (c.stereo) {
        c.word = w;
        w += 4;
      }
    const uint32_t end = w;
    if (end > 65536) {
      error({}, fmt::format("the graph needs {} words before its patterns; word indices stop at "
                            "65535",
                            end));
      return;
    }

    // The graph image.
    std::vector<uint16_t>& g = song_.graph;
    for (int k : order) {
      const NodeDef& n = nodes_[k];
      g.push_back(NodeWord::make(n.opcode, static_cast<int>(n.inputs.size()), n.is_global));
      for (const Input& in : n.inputs)
        g.push_back(static_cast<uint16_t>(in.target_node >= 0 ? nodes_[in.target_node].word
                                                              : constants_[in.target_const].word));
      g.insert(g.end(), n.params.begin(), n.params.end());
    }
    for (bool stereo : {false, true}) {
      for (const ConstDef& c : constants_) {
        if (c.stereo != stereo) continue;
        for (int lane = 0; lane < (stereo ? 2 : 1); ++lane) {
          g.push_back(static_cast<uint16_t>(c.bits[lane]));
          g.push_back(static_cast<uint16_t>(c.bits[lane] >> 16));
        }
      }
    }
    g.push_back(static_cast<uint16_t>(arps_.size()));
    for (const ArpDef& a : arps_) g.insert(g.end(), a.words.begin(), a.words.end());
    g.push_back(static_cast<uint16_t>(attachments_.size()));
    for (const AttachDef& a : attachments_) {
      Input ref;
      ref.name = a.ref;
      ref.loc = a.loc;
      NodeDef owner;
      resolve_input(owner, &ref);
      if (ref.target_node < 0) {
        if (ref.target_const >= 0) error(a.loc, "attachments belong to nodes, not constants");
        continue;
      }
      if (!nodes_[ref.target_node].is_global)
        error(a.loc, fmt::format("attachment of '{}': the node must be global", a.ref));
      g.push_back(static_cast<uint16_t>(nodes_[ref.target_node].word));
      g.push_back(static_cast<uint16_t>(a.bytes.size()));
      for (size_t b = 0; b < a.bytes.size(); b += 2) {
        const uint8_t lo = static_cast<uint8_t>(a.bytes[b]);
        const uint8_t hi = b + 1 < a.bytes.size() ? static_cast<uint8_t>(a.bytes[b + 1])
                                                  : static_cast<uint8_t>(a.fill);
        g.push_back(static_cast<uint16_t>(lo | (hi << 8)));
      }
    }
    song_.first_constant_word = first_constant;
    song_.first_stereo_word = first_stereo;
    song_.end_word = end;
    build_events();
  }

  // ---- Events -------------------------------------------------------------------

  double samples_of_beats(double beats, float tempo) const {
    return beats * 60.0 * kSampleRate / static_cast<double>(tempo);
  }
  int64_t block_of_samples(double samples) const {
    return static_cast<int64_t>(std::floor(samples / block_ + 0.5));
  }

  void add_event(int64_t time, int channel, int type, int number, int value, Diagnostic where,
                 std::vector<PendingEvent>* events) {
    if (time > kMaxEventTime) {
      where.message = fmt::format("event time of {} blocks exceeds the 24-bit range", time);
      where.hint = "event times count render blocks and stop at 16777215";
      errors_.push_back(where);
      return;
    }
    PendingEvent e{time,
                   channel,
                   type,
                   type == kStreamController ? number : 0,
                   type == kStreamController ? value : number,
                   type == kStreamNoteOn ? value : 0,
                   where};
    events->push_back(e);
  }

  void events_from_patterns(float tempo, std::vector<PendingEvent>* events) {
    for (const Placement& pl : placements_) {
      const PatternDef* p = nullptr;
      for (const PatternDef& q : patterns_)
        if (q.name == pl.pattern) p = &q;
      if (!p) {
        std::vector<std::string> names;
        for (const PatternDef& q : patterns_) names.push_back(q.name);
        const std::string close = ClosestName(pl.pattern, names);
        error(pl.loc, fmt::format("unknown pattern '{}'", pl.pattern),
              close.empty() ? "define it with: pattern NAME { ... }"
                            : fmt::format("did you mean '{}'?", close));
        continue;
      }
      const double length = p->length >= 0 ? p->length : p->steps.size() * p->step;
      const double every = pl.every >= 0 ? pl.every : length;
      for (int rep = 0; rep < pl.times; ++rep) {
        const double start = pl.at + rep * every;
        for (size_t s = 0; s < p->steps.size(); ++s) {
          const double t = start + s * p->step;
          for (const PatternItem& item : p->steps[s]) {
            Diagnostic where{options_.file, item.loc, -1, "", ""};
            const int64_t on = block_of_samples(samples_of_beats(t, tempo));
            if (item.controller) {
              add_event(on, pl.channel, kStreamController, item.number, item.value, where, events);
              continue;
            }
            const int key = item.number + pl.transpose;
            if (key < 0 || key > 127) {
              error(pl.loc, fmt::format("transposed key {} of pattern '{}' is outside 0 to 127",
                                        key, p->name));
              continue;
            }
            const double len = item.length > 0 ? item.length : 1.0;
            int64_t off = block_of_samples(samples_of_beats(t + len * p->step, tempo));
            off = std::max(off, on + 1);
            add_event(on, pl.channel, kStreamNoteOn, key,
                      item.value >= 0 ? item.value : p->velocity, where, events);
            add_event(off, pl.channel, kStreamNoteOff, key, 0, where, events);
          }
        }
      }
    }
  }

  void events_from_midi(const std::string& path, SourceLoc loc, std::optional<float>* tempo,
                        std::vector<PendingEvent>* events) {
    std::vector<uint8_t> bytes;
    const auto reader = options_.read_file ? options_.read_file : ReadWholeFile;
    if (!reader(path, &bytes)) {
      error(loc, fmt::format("cannot read MIDI file '{}'", path));
      return;
    }
    MidiFile midi;
    MidiError merr;
    if (!ReadMidiFile(bytes, &midi, &merr)) {
      errors_.push_back({path, {}, merr.offset, merr.message, ""});
      return;
    }
    for (size_t k = 1; k < midi.tempi.size(); ++k) {
      if (midi.tempi[k].micros_per_quarter != midi.tempi[0].micros_per_quarter) {
        errors_.push_back(
            {path,
             {},
             midi.tempi[k].offset,
             fmt::format("tempo changes from {:.3f} to {:.3f} beats per minute at tick {}; a "
                         "song has a single tempo",
                         60e6 / midi.tempi[0].micros_per_quarter,
                         60e6 / midi.tempi[k].micros_per_quarter, midi.tempi[k].tick),
             "export the MIDI file at one tempo"});
        return;
      }
    }
    if (!tempo->has_value() && !midi.tempi.empty())
      *tempo = static_cast<float>(60e6 / midi.tempi[0].micros_per_quarter);
    const float bpm = tempo->value_or(120.0f);
    auto block_of_tick = [&](int64_t tick) {
      if (midi.ticks_per_quarter > 0)
        return block_of_samples(
            samples_of_beats(static_cast<double>(tick) / midi.ticks_per_quarter, bpm));
      return block_of_samples(static_cast<double>(tick) / midi.ticks_per_second * kSampleRate);
    };
    // Note-offs that quantise onto their note-on's block move one block later, so
    // that the note still ends (note-offs of a block are dispatched first).
    std::map<std::pair<int, int>, std::vector<int64_t>> sounding;
    for (const MidiEvent& e : midi.events) {
      Diagnostic where{path, {}, e.offset, "", ""};
      int64_t time = block_of_tick(e.tick);
      const auto key = std::make_pair(e.channel, e.number);
      if (e.type == MidiEvent::kNoteOn) {
        sounding[key].push_back(time);
        add_event(time, e.channel, kStreamNoteOn, e.number, e.value, where, events);
      } else if (e.type == MidiEvent::kNoteOff) {
        auto& on = sounding[key];
        if (!on.empty()) {
          time = std::max(time, on.front() + 1);
          on.erase(on.begin());
        }
        add_event(time, e.channel, kStreamNoteOff, e.number, 0, where, events);
      } else if (e.number < 120) {
        // 120..127 are channel mode messages (all notes off, reset, ...), not
        // controller data; kept, they would play the note switches of keys 68..75.
        add_event(time, e.channel, kStreamController, e.number, e.value, where, events);
      }
    }
  }

  void build_events() {
    std::optional<float> tempo = tempo_;
    std::vector<PendingEvent> events;
    std::vector<StreamBlock> blocks;
    if (explicit_) {
      if (!placements_.empty() || !midi_sources_.empty() || !options_.midi_files.empty())
        error(explicit_loc_,
              "an explicit layout lists its stream blocks; it cannot also play "
              "patterns or import MIDI files");
      for (const ExplicitStream& s : streams_) blocks.push_back(s.block);
    } else {
      if (!streams_.empty())
        error(streams_[0].loc, "stream blocks are given only in an explicit layout",
              "write 'layout explicit' at the top, or use patterns and 'play'");
      for (const auto& [path, loc] : midi_sources_) {
        std::string full = path;
        if (!options_.base_dir.empty() && !path.empty() && path[0] != '/')
          full = options_.base_dir + "/" + path;
        events_from_midi(full, loc, &tempo, &events);
      }
      for (const std::string& path : options_.midi_files)
        events_from_midi(path, {}, &tempo, &events);
      if (!tempo) tempo = 120.0f;
      events_from_patterns(*tempo, &events);
      std::stable_sort(
          events.begin(), events.end(),
          [](const PendingEvent& a, const PendingEvent& b) { return a.time < b.time; });
      for (int ch = 0; ch < kChannelCount; ++ch) {
        for (int type : {kStreamNoteOff, kStreamNoteOn}) {
          StreamBlock b;
          b.header = StreamBlock::make_header(ch, type);
          for (const PendingEvent& e : events)
            if (e.channel == ch && e.type == type)
              b.events.push_back({static_cast<uint32_t>(e.time), e.value, e.velocity});
          blocks.push_back(std::move(b));
        }
        std::map<int, StreamBlock> controllers;
        for (const PendingEvent& e : events) {
          if (e.channel != ch || e.type != kStreamController) continue;
          StreamBlock& b = controllers[e.controller];
          b.header = StreamBlock::make_header(ch, kStreamController, e.controller);
          b.events.push_back({static_cast<uint32_t>(e.time), e.value, 0});
        }
        for (auto& [cc, b] : controllers) blocks.push_back(std::move(b));
      }
      for (const StreamBlock& b : blocks)
        if (b.events.size() > kMaxBlockEvents)
          error({}, fmt::format("channel {} has {} events of one type; a stream block holds at "
                                "most {}",
                                b.channel(), b.events.size(), kMaxBlockEvents));
    }
    if (!tempo) tempo = 120.0f;
    if (!(*tempo > 0.0f) || !std::isfinite(*tempo))
      error(tempo_loc_, "the tempo must be a positive number of beats per minute");
    int64_t length = 44100;
    if (length_) {
      length = *length_;
    } else {
      int64_t last = -1;
      for (const StreamBlock& b : blocks)
        for (const StreamEvent& e : b.events) last = std::max<int64_t>(last, e.time);
      if (last >= 0) length = std::min<int64_t>((last + 1) * block_ + 2 * 44100, kMaxTotalSamples);
    }
    for (const StreamBlock& b : blocks)
      for (const StreamEvent& e : b.events)
        if (static_cast<int64_t>(e.time) * block_ > 0x7FFFFFFF) {
          error({}, fmt::format("an event at block {} lies beyond the time range of {}-frame "
                                "blocks",
                                e.time, block_));
          return;
        }
    if (blocks.size() > kMaxStreamBlocks)
      error({}, fmt::format("{} stream blocks; at most {}", blocks.size(), kMaxStreamBlocks));
    song_.events = BuildEventImage(*tempo, static_cast<int32_t>(length), block_, blocks);
  }

  std::string_view text_;
  const CompileOptions& options_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::vector<Diagnostic> errors_;

  std::string scope_;
  int channel_ = -1;
  std::vector<NodeDef> nodes_;
  std::map<std::string, int> labels_;
  std::map<std::string, int> constant_labels_;
  std::vector<ConstDef> constants_;
  std::vector<Instrument> instruments_;
  std::vector<ArpDef> arps_;
  std::vector<AttachDef> attachments_;
  std::vector<PatternDef> patterns_;
  std::vector<Placement> placements_;
  std::vector<ExplicitStream> streams_;
  std::vector<std::pair<std::string, SourceLoc>> midi_sources_;
  std::set<int> channel_blocks_;
  int channel_root_[kChannelCount] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1};
  bool explicit_ = false;
  SourceLoc explicit_loc_;
  std::optional<float> tempo_;
  SourceLoc tempo_loc_;
  std::optional<int64_t> length_;
  int32_t block_ = 64;
  Song song_;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

CompileResult CompileSongSource(std::string_view text, const CompileOptions& options) {
  Compiler compiler(text, options);
  return compiler.run();
}

std::optional<Diagnostic> ValidateCompiled(const CompileResult& result,
                                           const CompileOptions& options) {
  const auto message = ValidateSong(result.song);
  if (!message) return std::nullopt;
  Diagnostic d{options.file, {}, -1, *message, ""};
  static const std::regex kWord("^word ([0-9]+):");
  std::smatch m;
  if (std::regex_search(*message, m, kWord)) {
    const uint32_t w = static_cast<uint32_t>(std::stoul(m[1]));
    for (const NodeOrigin& n : result.nodes)
      if (n.word == w && n.loc.line > 0) d.loc = n.loc;
  }
  if (message->find("not supported by this engine") != std::string::npos)
    d.hint = "this node kind is not built into the engine yet";
  return d;
}

}  // namespace exm::songfmt
