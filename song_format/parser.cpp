/*
 * Turns the token vector of a song text into a SongSource by recursive descent, one statement per
 * line. parse_file hands each statement to parse_statement, which calls a routine per keyword;
 * each routine appends what it read to src_. Node definitions recurse through parse_node and
 * parse_input for nodes written inline as inputs. While an instrument or channel block is read,
 * scope_ and channel_ hold it, and every node created takes them. Errors go to Messages and
 * parsing goes on: a failed statement is skipped to its line end, so one run reports many errors.
 */
#include "song_format/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "engine/opcode_table.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

// Nodes written as inputs of nodes, inside one another: far more than music
// needs, far less than the stack holds.
constexpr int kMaxNodeNesting = 256;

// A clause's whole number, or -1 where it holds none (the settings that take
// one are never negative). A plain number rather than an optional: GCC 12
// warns falsely that the optional's value may be used uninitialized.
int64_t NumberClause(const Clause& c) {
  // Only a kNumber value counts. Text that ParseIntegerText refuses also gives -1, so the range
  // tests of callers send it to their unknown-setting message.
  if (c.value.kind != ClauseValue::kNumber) return -1;
  return ParseIntegerText(c.value.text).value_or(-1);
}

// Holds the token cursor and the SongSource being built. run moves src_ out, so each Parser is
// used once.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, Messages* messages)
      : tokens_(tokens), messages_(messages) {}

  SongSource run() {
    parse_file();
    return std::move(src_);
  }

 private:
  // ---- Token cursor ---------------------------------------------------------------

  const Token& peek(size_t ahead = 0) const {
    // The index is clamped to the last token, so looking past the end returns that token again
    // instead of reading beyond the vector.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  // pos_ may grow past the end, but the read is clamped as in peek.
  Token next() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
  bool is_punct(const std::string& p, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::kPunct && peek(ahead).text == p;
  }
  bool at_line_end() const {
    // A '}' also ends a statement, so a block may close on the line of its last statement; the '}'
    // is left for parse_block.
    return peek().kind == Tok::kNewline || peek().kind == Tok::kEnd || is_punct("}");
  }
  // Consumes the punctuation only on a match. On a miss the token stays for the caller's recovery.
  bool expect_punct(const std::string& p, const char* what) {
    if (is_punct(p)) {
      next();
      return true;
    }
    messages_->error(peek().loc, fmt::format("expected '{}' {}", p, what),
                     peek().kind == Tok::kNewline ? "the statement ends too early" : "");
    return false;
  }
  void skip_line() {
    // Counts braces so that a block opened on this line is skipped whole. It stops before a
    // newline at depth 0 or before a '}' of an enclosing block, consuming neither, so parse_block
    // still sees its closing brace.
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
      messages_->error(peek().loc,
                       fmt::format("unexpected '{}' at the end of a statement", peek().text));
      skip_line();
    }
  }

  // Steps of a braced list: the next token, or where the list ends.
  enum class StepToken { kStep, kClosed, kUnclosed };
  // Newlines are skipped first, so steps may span lines. Reaching the end of the tokens is
  // reported once, and kUnclosed tells the caller to stop.
  StepToken next_step(const char* what, Token* t) {
    skip_newlines();
    if (is_punct("}")) {
      next();
      return StepToken::kClosed;
    }
    *t = next();
    if (t->kind != Tok::kEnd) return StepToken::kStep;
    messages_->error(t->loc, fmt::format("the {} steps are not closed", what), "add '}'");
    return StepToken::kUnclosed;
  }

  // ---- Values ---------------------------------------------------------------------

  std::optional<float> parse_float_value(const char* what) {
    const Token t = peek();
    // f32:0xBITS arrives as the identifier f32, a ':' and the bits token, so the three are joined
    // again for ParseFloatText.
    if (t.kind == Tok::kIdent && t.text == "f32" && is_punct(":", 1)) {
      next();
      next();
      const Token bits = next();
      if (const auto v = ParseFloatText("f32:" + bits.text)) return v;
      messages_->error(bits.loc, fmt::format("'{}' is not a 32-bit pattern", bits.text));
      return std::nullopt;
    }
    if (t.kind != Tok::kNumber) {
      messages_->error(t.loc, fmt::format("expected a number for {}", what));
      return std::nullopt;
    }
    next();
    std::string text = t.text;
    double scale = 1.0;
    // A trailing "st" gives semitones as 1/128 each: 12st becomes 12 / 128 = 0.09375. The size
    // test needs at least one character before the suffix.
    if (text.size() > 2 && text.substr(text.size() - 2) == "st") {
      text.resize(text.size() - 2);
      scale = 1.0 / 128.0;
    }
    std::optional<float> v;
    // Plain numbers go through ParseFloatText to get exact float32 rounding. Semitones are scaled
    // in double, and the range check keeps the product inside float range before the cast.
    if (scale == 1.0) {
      v = ParseFloatText(text);
    } else if (const auto d = ParseDoubleText(text);
               d && std::fabs(*d * scale) <= std::numeric_limits<float>::max()) {
      v = static_cast<float>(*d * scale);
    }
    if (!v)
      messages_->error(t.loc, fmt::format("'{}' is not a number", t.text),
                       "write decimals such as 0.5, -1, 1e-3, semitones as 12st, or f32:0xBITS");
    return v;
  }

  std::optional<int64_t> parse_int(const char* what, int64_t min, int64_t max) {
    // The token is consumed even when it is not a number, so a following skip_line starts after
    // it. Both min and max are allowed.
    const Token t = next();
    const auto v = t.kind == Tok::kNumber ? ParseIntegerText(t.text) : std::nullopt;
    if (!v) {
      messages_->error(t.loc, fmt::format("expected a whole number for {}", what));
      return std::nullopt;
    }
    if (*v < min || *v > max) {
      messages_->error(t.loc, fmt::format("{} {} is out of range {} to {}", what, *v, min, max));
      return std::nullopt;
    }
    return v;
  }

  // Beats: a decimal or a fraction such as 1/16.
  std::optional<double> parse_beats(const char* what) {
    const Token t = next();
    auto v = t.kind == Tok::kNumber ? ParseDoubleText(t.text) : std::nullopt;
    // A fraction is two numbers around '/': 1/16 gives 0.0625. A zero divisor is refused before
    // the division, and negative or non-finite results are refused after it.
    if (v && is_punct("/")) {
      next();
      const Token d = next();
      const auto den = d.kind == Tok::kNumber ? ParseDoubleText(d.text) : std::nullopt;
      if (!den || *den == 0) {
        messages_->error(d.loc, fmt::format("'{}' is not a divisor for {}", d.text, what));
        return std::nullopt;
      }
      *v /= *den;
    }
    if (!v || *v < 0 || !std::isfinite(*v)) {
      messages_->error(
          t.loc, fmt::format("expected a number of beats for {} (such as 4, 1.5 or 1/16)", what));
      return std::nullopt;
    }
    return v;
  }

  std::optional<ClauseValue> parse_clause_value() {
    ClauseValue v;
    const Token t = peek();
    // A word list is [n, n, ...] of whole numbers with optional commas. Each pass consumes a
    // token, and any non-number ends the list with an error.
    if (is_punct("[")) {
      next();
      v.kind = ClauseValue::kWords;
      while (!is_punct("]")) {
        const Token w = next();
        const auto n = w.kind == Tok::kNumber ? ParseIntegerText(w.text) : std::nullopt;
        if (!n) {
          messages_->error(w.loc, "expected a word value in the list");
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
      messages_->error(t.loc, "expected a value after '='");
      return std::nullopt;
    }
    next();
    v.kind = t.kind == Tok::kIdent ? ClauseValue::kIdent : ClauseValue::kNumber;
    v.text = t.text;
    // A following '..' turns the value into a range, such as 1..4, with its end in text2.
    if (is_punct("..")) {
      next();
      const Token e = next();
      if (e.kind != Tok::kIdent && e.kind != Tok::kNumber) {
        messages_->error(e.loc, "expected the end of the range after '..'");
        return std::nullopt;
      }
      v.kind = ClauseValue::kRange;
      v.text2 = e.text;
    }
    return v;
  }

  bool parse_clauses(std::vector<Clause>* clauses) {
    // Stops at the line end or at ')', ',' or '{', so it works after a node's inputs and before a
    // braced step list. A name without '=' is a bare flag with a default value.
    while (!at_line_end() && !is_punct(")") && !is_punct(",") && !is_punct("{")) {
      const Token name = next();
      if (name.kind != Tok::kIdent) {
        messages_->error(name.loc, fmt::format("expected a parameter name, not '{}'", name.text),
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
    // The index is reserved before the inputs are read, so a parent always has a smaller index
    // than the nodes written inside it. global is 1, 0 or -1 (global, voice or unstated), and -1
    // takes parent_global.
    const Token kind = next();
    const int index = static_cast<int>(src_.nodes.size());
    src_.nodes.emplace_back();
    {
      // This reference lives only in this block and is taken again below, because nested
      // parse_node calls append to src_.nodes and may move its storage.
      NodeDef& n = src_.nodes.back();
      n.label = label;
      n.scope = scope_;
      n.channel = channel_;
      n.loc = kind.loc;
      n.global = global >= 0 ? global : parent_global;
      n.opcode = OpcodeByName(kind.text);
      // An unknown kind, or Constant, is reported with the nearest valid name. The node stays in
      // src_.nodes and its inputs are still read, so later errors on the line are found too.
      if (n.opcode < 0 || n.opcode == op::kConstant) {
        std::vector<std::string> names;
        for (int op = 0; op < kOpcodeCount; ++op)
          if (OpcodeTable[op].name && op != op::kConstant) names.push_back(OpcodeTable[op].name);
        const std::string close = ClosestName(kind.text, names);
        messages_->error(
            kind.loc, fmt::format("unknown node kind '{}'", kind.text),
            kind.text == "Constant" ? "write constants as numbers or declare them with 'const'"
            : close.empty()         ? "node kinds are written in CamelCase, e.g. UnisonOscillator"
                                    : fmt::format("did you mean '{}'?", close));
      }
      // Inside an instrument, a node whose global setting is still unstated becomes a voice node
      // (0).
      if (scope_.empty() == false && n.global < 0) n.global = 0;
    }
    if (!expect_punct("(", "after the node kind")) return -1;
    std::vector<Input> inputs;
    while (!is_punct(")")) {
      // Each input takes this node's global setting as its parent_global.
      auto in = parse_input(src_.nodes[index].global);
      if (!in) return -1;
      inputs.push_back(*in);
      if (is_punct(",")) {
        next();
      } else if (!is_punct(")")) {
        messages_->error(peek().loc, "expected ',' or ')' in the input list");
        return -1;
      }
    }
    next();
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return -1;
    NodeDef& n = src_.nodes[index];
    n.inputs = std::move(inputs);
    n.clauses = std::move(clauses);
    return index;
  }

  std::optional<Input> parse_input(int parent_global) {
    // The four input forms: (L, R) for a stereo constant, a number or f32:0xBITS for a mono
    // constant, Kind(...) for a nested node, and a bare identifier kept by name. Constants are
    // stored as float bits.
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
    // f32 counts as a constant only when ':' follows; otherwise an identifier f32 is a reference.
    if (t.kind == Tok::kNumber || (t.kind == Tok::kIdent && t.text == "f32" && is_punct(":", 1))) {
      const auto v = parse_float_value("an input");
      if (!v) return {};
      in.kind = Input::kMono;
      in.bits[0] = FloatBits(*v);
      return in;
    }
    if (t.kind == Tok::kIdent && is_punct("(", 1)) {
      if (nesting_ == kMaxNodeNesting) {
        messages_->error(t.loc, fmt::format("nodes are nested more than {} deep", kMaxNodeNesting),
                         "give an inner node a label and use the label as the input");
        return {};
      }
      in.kind = Input::kNode;
      // nesting_ is raised only around the recursive call, so it counts the depth of the chain
      // being read, not all nodes.
      ++nesting_;
      in.node = parse_node("", -1, parent_global);
      --nesting_;
      if (in.node < 0) return {};
      return in;
    }
    if (t.kind == Tok::kIdent) {
      next();
      in.kind = Input::kRef;
      in.name = t.text;
      return in;
    }
    messages_->error(t.loc,
                     fmt::format("expected an input (a label, a node, a number or a stereo pair), "
                                 "not '{}'",
                                 t.text));
    return {};
  }

  // ---- Statements ---------------------------------------------------------------

  void parse_file() {
    while (true) {
      skip_newlines();
      if (peek().kind == Tok::kEnd) break;
      // A stray '}' at top level is consumed with an error so that the loop keeps advancing.
      if (is_punct("}")) {
        messages_->error(peek().loc, "'}' without a block to close");
        next();
        continue;
      }
      parse_statement(false);
    }
  }

  void parse_block(const char* what) {
    // Without '{' the rest of the line is skipped. scope_ and channel_ are then restored by the
    // caller.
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
      // Reaching the end inside a block is reported once, and parse_file then stops at the same
      // end token.
      if (peek().kind == Tok::kEnd) {
        messages_->error(peek().loc, fmt::format("the block {} is not closed", what), "add '}'");
        return;
      }
      parse_statement(true);
    }
  }

  void parse_statement(bool in_block) {
    const Token t = peek();
    if (t.kind != Tok::kIdent) {
      messages_->error(t.loc, fmt::format("expected a statement, not '{}'", t.text));
      next();
      skip_line();
      return;
    }
    const std::string& k = t.text;
    // A keyword followed by '=' is a label, so "global = Kind(...)" defines a node labelled
    // global, not a global node.
    const bool keyword_use = !is_punct("=", 1);
    if (keyword_use && (k == "global" || k == "voice")) {
      next();
      parse_node_statement(k == "global" ? 1 : 0);
    } else if (is_punct("=", 1) || is_punct("(", 1)) {
      parse_node_statement(-1);
    } else if (in_block && !scope_.empty()) {
      messages_->error(t.loc, fmt::format("'{}' does not belong in an instrument block", k),
                       "an instrument holds node definitions only");
      skip_line();
    } else if (k == "instrument") {
      parse_instrument();
    } else if (k == "channel" && !in_block) {
      parse_channel();
    } else if (in_block) {
      messages_->error(t.loc, fmt::format("'{}' does not belong in a channel block", k),
                       "a channel holds node definitions and instruments");
      skip_line();
    } else if (k == "title" || k == "author") {
      next();
      const Token v = next();
      if (v.kind != Tok::kString) {
        messages_->error(v.loc, fmt::format("{} needs a quoted text", k));
      } else {
        src_.metadata.emplace_back(k, v.text);
      }
      end_statement();
    } else if (k == "meta") {
      next();
      const Token key = next();
      const Token v = next();
      if (key.kind != Tok::kString || v.kind != Tok::kString) {
        messages_->error(key.loc, "meta needs a quoted key and a quoted value");
      } else {
        src_.metadata.emplace_back(key.text, v.text);
      }
      end_statement();
    } else if (k == "tempo") {
      next();
      // tempo_loc is recorded even when the value fails; a later valid tempo replaces an earlier
      // one.
      src_.tempo_loc = t.loc;
      if (const auto v = parse_float_value("the tempo")) src_.tempo = v;
      end_statement();
    } else if (k == "length") {
      next();
      if (const auto v = parse_int("the length in frames", 0, kMaxTotalSamples)) src_.length = v;
      end_statement();
    } else if (k == "block") {
      next();
      // Peeked before parse_int consumes it, so the multiple-of-16 error points at the number:
      // block 48 is kept, block 40 is refused.
      const Token v = peek();
      if (const auto n = parse_int("the block length", 16, kMaxSamplesPerBlock)) {
        if (*n % 16 != 0) {
          messages_->error(v.loc, fmt::format("block length {} is not a multiple of 16", *n));
        } else {
          src_.block = static_cast<int32_t>(*n);
        }
      }
      end_statement();
    } else if (k == "layout") {
      next();
      const Token v = next();
      // The token after layout is consumed whatever it is; only explicit is accepted.
      if (v.text != "explicit") {
        messages_->error(v.loc, "the only layout setting is 'layout explicit'");
      } else {
        src_.explicit_layout = true;
        src_.explicit_loc = t.loc;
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
        messages_->error(v.loc, "midi needs a quoted file name");
      } else {
        // Only the file name and its location are kept; nothing is read from the file here.
        src_.midi_sources.push_back({v.text, v.loc});
      }
      end_statement();
    } else if (k == "stream") {
      parse_stream();
    } else {
      static const std::vector<std::string> kKeywords = {
          "title",  "author",     "meta",     "tempo",  "length",  "block", "layout",
          "const",  "stereo",     "arpeggio", "attach", "pattern", "play",  "midi",
          "stream", "instrument", "channel",  "global", "voice"};
      // An unknown keyword gets the closest keyword as a hint, or the node syntax when none is
      // close.
      const std::string close = ClosestName(k, kKeywords);
      messages_->error(t.loc, fmt::format("unknown statement '{}'", k),
                       close.empty() ? "a node is defined as: label = Kind(inputs) parameters"
                                     : fmt::format("did you mean '{}'?", close));
      skip_line();
    }
  }

  void parse_node_statement(int global) {
    std::string label;
    // The label form is IDENT '=' Kind(...). Both tokens are consumed before the kind is checked.
    // A label with '.' is reported but still kept.
    if (is_punct("=", 1)) {
      const Token l = next();
      label = l.text;
      next();
      if (label.find('.') != std::string::npos) {
        messages_->error(l.loc, fmt::format("label '{}' may not contain '.'", label),
                         "'.' separates an instrument from its labels");
      }
      if (peek().kind != Tok::kIdent || !is_punct("(", 1)) {
        messages_->error(peek().loc, fmt::format("expected a node kind after '{} ='", label),
                         "a node is defined as: label = Kind(inputs) parameters");
        skip_line();
        return;
      }
    }
    // Outside an instrument, an unstated global stays -1.
    const int index = parse_node(label, global, scope_.empty() ? -1 : 0);
    if (index < 0) {
      skip_line();
      return;
    }
    if (!label.empty()) {
      // Labels inside an instrument are keyed instrument.label, so two instruments may reuse a
      // label. Node and constant labels share one namespace, and a duplicate keeps the first
      // definition.
      const std::string key = scope_.empty() ? label : scope_ + "." + label;
      if (src_.labels.count(key) || src_.constant_labels.count(key)) {
        messages_->error(src_.nodes[index].loc, fmt::format("label '{}' is defined twice", label));
      } else {
        src_.labels[key] = index;
      }
    }
    if (!scope_.empty()) src_.instruments.back().nodes.push_back(index);
    end_statement();
  }

  void parse_instrument() {
    // The name may not contain '.', since '.' joins it to labels. A duplicate name is reported,
    // but the instrument is still added.
    const Token kw = next();
    const Token name = next();
    if (name.kind != Tok::kIdent || name.text.find('.') != std::string::npos) {
      messages_->error(name.loc, "instrument needs a name");
      skip_line();
      return;
    }
    if (!scope_.empty()) {
      messages_->error(kw.loc, "instruments do not nest");
      skip_line();
      return;
    }
    for (const Instrument& i : src_.instruments)
      if (i.name == name.text)
        messages_->error(name.loc, fmt::format("instrument '{}' is defined twice", name.text));
    src_.instruments.push_back({name.text, name.loc, {}});
    // Nodes are only ever appended, so every index from first_node on was created while this block
    // was read.
    const size_t first_node = src_.nodes.size();
    // scope_ marks each node read in the block and prefixes its labels. It is cleared afterwards,
    // also when the block fails.
    scope_ = name.text;
    parse_block("after the instrument name");
    scope_.clear();
    // Inline nodes belong to the instrument as well.
    auto& list = src_.instruments.back().nodes;
    // The list built by parse_node_statement holds only statement-level nodes, so it is rebuilt
    // from the index range: a block adding nodes 10 to 14 gives 10, 11, 12, 13, 14.
    list.clear();
    for (size_t k = first_node; k < src_.nodes.size(); ++k) list.push_back(static_cast<int>(k));
  }

  void parse_channel() {
    next();
    const Token n = peek();
    const auto ch = parse_int("the channel", 0, kChannelCount - 1);
    if (!ch) {
      skip_line();
      return;
    }
    // A second block for the same channel is reported at its number, yet it is still read and its
    // nodes take the channel.
    if (channel_blocks_.count(static_cast<int>(*ch)))
      messages_->error(n.loc, fmt::format("channel {} has two blocks", *ch), "merge them into one");
    channel_blocks_.insert(static_cast<int>(*ch));
    channel_ = static_cast<int>(*ch);
    parse_block("after the channel number");
    channel_ = -1;
  }

  void parse_constant(bool stereo) {
    const Token kw = next();
    const Token name = next();
    if (name.kind != Tok::kIdent || !expect_punct("=", "after the constant's name")) {
      messages_->error(
          name.loc, fmt::format("{} needs a name and a value: {} NAME = VALUE", kw.text, kw.text));
      skip_line();
      return;
    }
    ConstDef c;
    c.label = name.text;
    c.stereo = stereo;
    c.loc = name.loc;
    // The form is stereo NAME = (L, R) or const NAME = VALUE, and both are kept as float bits.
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
    // A duplicate is still appended to constants, but constant_labels keeps the index of the first
    // one.
    if (src_.labels.count(c.label) || src_.constant_labels.count(c.label)) {
      messages_->error(name.loc, fmt::format("label '{}' is defined twice", c.label));
    } else {
      src_.constant_labels[c.label] = static_cast<int>(src_.constants.size());
    }
    src_.constants.push_back(c);
    end_statement();
  }

  void parse_arpeggio() {
    next();
    const Token name = next();
    if (name.kind != Tok::kIdent) {
      messages_->error(name.loc, "arpeggio needs a name");
      return skip_line();
    }
    // words holds the loop step first and the step words after it, padded with zeros to
    // kPatternWords. words=[...] supplies them all raw instead, and then no step list is read.
    ArpDef arp{name.text, {}, name.loc};
    int loop = 0;
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return skip_line();
    bool raw = false;
    for (const Clause& c : clauses) {
      const int64_t v = NumberClause(c);
      // loop accepts 0 to 0xFFFF; a value at or above kPatternSteps is reported but kept. A loop
      // that is out of that range or not a whole number falls to the unknown-setting message.
      if (c.name == "loop" && v >= 0 && v <= 0xFFFF) {
        loop = static_cast<int>(v);
        if (loop >= kPatternSteps)
          messages_->error(c.loc, fmt::format("loop step {} is above {}", loop, kPatternSteps - 1));
      } else if (c.name == "words" && c.value.kind == ClauseValue::kWords &&
                 c.value.words.size() == kPatternWords) {
        // Reached only with exactly kPatternWords numbers; each is cut to 16 bits.
        for (int64_t w : c.value.words) arp.words.push_back(static_cast<uint16_t>(w));
        raw = true;
      } else {
        messages_->error(c.loc, fmt::format("arpeggio has no setting '{}'", c.name),
                         "use loop=STEP, or words=[...] with 33 words");
      }
    }
    if (!raw) {
      arp.words.push_back(static_cast<uint16_t>(loop));
      skip_newlines();
      if (!expect_punct("{", "before the arpeggio steps")) return skip_line();
      Token s;
      // '.' and '-' are rests (word 0), '|' is a bar line that takes no step, '~' is 0x20, a 0x
      // number is a raw word, and a decimal is a velocity with an optional transpose and gate
      // divider.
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
          if (!v || *v > 0xFFFF)
            messages_->error(s.loc, fmt::format("'{}' is not a step word", s.text));
          // A bad hex word is reported but still takes a step slot.
          word = static_cast<uint16_t>(v.value_or(0));
        } else if (s.kind == Tok::kNumber) {
          const auto vel = ParseIntegerText(s.text);
          if (!vel || *vel < 1 || *vel > 255) {
            messages_->error(s.loc,
                             fmt::format("arpeggio step '{}' is not a velocity 1 to 255", s.text),
                             "steps are VELOCITY[+T|-T][/DIVIDER], '.' for a rest, '~' to tie");
            continue;
          }
          int transpose = 0, divider = 3;
          // A signed number token right after the velocity, such as +12 or -5, is the transpose.
          if (peek().kind == Tok::kNumber && (peek().text[0] == '+' || peek().text[0] == '-')) {
            const Token tt = next();
            const auto tv = ParseIntegerText(tt.text);
            if (!tv || *tv < -32 || *tv > 31) {
              messages_->error(tt.loc,
                               fmt::format("transpose {} is out of range -32 to 31", tt.text));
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
              messages_->error(d.loc, fmt::format("gate divider {} is not 3, 2, 1.5 or 1", d.text));
            } else {
              divider = it->second;
            }
          }
          // Velocity fills bits 8 to 15, the divider code bits 6 and 7, and transpose + 32 bits 0
          // to 5. For 100+12/2 this is 100 << 8 = 25600, plus 1 << 6 = 64, plus 12 + 32 = 44,
          // giving 0x646C; a plain 100 gives 0x64E0.
          word = static_cast<uint16_t>((*vel << 8) | (divider << 6) | (transpose + 32));
        } else {
          messages_->error(s.loc, fmt::format("unexpected '{}' in arpeggio steps", s.text),
                           "steps are VELOCITY[+T|-T][/DIVIDER], '.' for a rest, '~' to tie");
          continue;
        }
        // Each extra step is reported and dropped; short lists are padded after the loop.
        if (arp.words.size() >= kPatternWords) {
          messages_->error(s.loc, "an arpeggio pattern has at most 32 steps");
          continue;
        }
        arp.words.push_back(word);
      }
      arp.words.resize(kPatternWords, 0);
    }
    for (const ArpDef& a : src_.arps)
      if (a.name == arp.name)
        messages_->error(name.loc, fmt::format("arpeggio '{}' is defined twice", arp.name));
    // Duplicate names and a 33rd arpeggio are reported, but the arpeggio is appended either way.
    if (src_.arps.size() >= 32)
      messages_->error(name.loc, "a song holds at most 32 arpeggio patterns");
    src_.arps.push_back(arp);
    end_statement();
  }

  void parse_attach() {
    next();
    const Token ref = next();
    if (ref.kind != Tok::kIdent) {
      messages_->error(ref.loc, "attach needs the label of a node");
      return skip_line();
    }
    // The form is attach LABEL [bytes] "TEXT" fill=BYTE. Without bytes a zero byte ends the text,
    // so "hi" stores 3 bytes.
    AttachDef a{ref.text, "", "", 0, ref.loc};
    bool raw = false;
    if (peek().kind == Tok::kIdent && peek().text == "bytes") {
      next();
      raw = true;
    }
    const Token text = next();
    if (text.kind != Tok::kString) {
      messages_->error(text.loc, "attach needs a quoted text");
      return skip_line();
    }
    a.bytes = text.text;
    if (!raw) a.bytes.push_back('\0');
    std::vector<Clause> clauses;
    if (!parse_clauses(&clauses)) return skip_line();
    for (const Clause& c : clauses) {
      const int64_t v = NumberClause(c);
      // A fill outside 0 to 255, or not a whole number, is reported as an unknown setting.
      if (c.name == "fill" && v >= 0 && v <= 255) {
        a.fill = static_cast<int>(v);
      } else {
        messages_->error(c.loc, fmt::format("attach has no setting '{}'", c.name),
                         "only fill=BYTE");
      }
    }
    // The limit counts the added zero byte.
    if (a.bytes.size() > 0xFFFF)
      messages_->error(text.loc, "an attachment holds at most 65535 bytes");
    src_.attachments.push_back(a);
    end_statement();
  }

  std::optional<PatternItem> parse_pattern_item(const Token& t) {
    PatternItem item;
    item.loc = t.loc;
    // A controller step is an identifier such as cc7, then '=' and a number, so cc7=100 sets
    // controller 7 to 100. Without '=' the identifier is tried as a note name.
    if (t.kind == Tok::kIdent && t.text.size() > 2 && t.text.substr(0, 2) == "cc" &&
        is_punct("=")) {
      const auto n = ParseIntegerText(t.text.substr(2));
      next();
      const Token v = next();
      const int64_t value = v.kind == Tok::kNumber ? ParseIntegerText(v.text).value_or(-1) : -1;
      if (!n || *n < 0 || *n > 127 || value < 0 || value > 255) {
        messages_->error(t.loc,
                         "a controller step is ccN=VALUE with N 0 to 127 and VALUE 0 to 255");
        return std::nullopt;
      }
      item.controller = true;
      item.number = static_cast<int>(*n);
      item.value = static_cast<int>(value);
      return item;
    }
    const auto key = ParseNoteName(t.text);
    // The kind check keeps strings whose text parses, such as a quoted "60", from becoming notes.
    if (!key || (t.kind != Tok::kIdent && t.kind != Tok::kNumber)) {
      messages_->error(
          t.loc, fmt::format("'{}' is not a note", t.text),
          "notes are names such as c4, f#3, eb5 or key numbers 0 to 127; '.' is a rest");
      return std::nullopt;
    }
    item.number = *key;
    return item;
  }

  // ':VEL' and '~LEN' after a note or chord.
  bool parse_note_suffix(std::vector<PatternItem>* items, size_t first) {
    // Suffixes repeat in any order, and a later one wins. They apply from first on: inside a chord
    // that is the item just added, and after the step it is 0. So in [c4 e4:60]:90~2, e4 first
    // gets 60, then both notes get 90 and length 2. Velocity skips controller items.
    while (is_punct(":") || is_punct("~")) {
      const bool velocity = next().text == ":";
      const Token v = next();
      const auto d = v.kind == Tok::kNumber ? ParseDoubleText(v.text) : std::nullopt;
      if (velocity) {
        const auto n = v.kind == Tok::kNumber ? ParseIntegerText(v.text) : std::nullopt;
        if (!n || *n < 0 || *n > 255) {
          messages_->error(v.loc, "velocity after ':' must be 0 to 255");
          return false;
        }
        for (size_t k = first; k < items->size(); ++k)
          if (!(*items)[k].controller) (*items)[k].value = static_cast<int>(*n);
      } else {
        // Lengths are in steps and may be fractional, such as ~1.5.
        if (!d || *d <= 0) {
          messages_->error(v.loc, "length after '~' must be a positive number of steps");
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
      messages_->error(name.loc, "pattern needs a name");
      return skip_line();
    }
    PatternDef p;
    p.name = name.text;
    p.loc = name.loc;
    // Settings are read while identifiers follow: step and length are beats, vel is 0 to 255. A
    // repeated setting replaces the earlier one.
    while (peek().kind == Tok::kIdent) {
      const Token key = next();
      if (!expect_punct("=", "after a pattern setting")) return skip_line();
      if (key.text == "step") {
        const Token at = peek();
        const auto v = parse_beats("step");
        if (!v) return skip_line();
        // parse_beats accepts 0, so a zero step is refused here.
        if (*v == 0) {
          messages_->error(at.loc, "step=0: a pattern's steps must last more than 0 beats",
                           "write step=BEATS such as step=1/4");
          return skip_line();
        }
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
        messages_->error(key.loc, fmt::format("pattern has no setting '{}'", key.text),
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
          // A chord must close on its own line; otherwise the whole pattern is dropped, not added.
          if (u.kind == Tok::kEnd || u.kind == Tok::kNewline) {
            messages_->error(u.loc, "chord is not closed", "add ']'");
            return;
          }
          auto item = parse_pattern_item(u);
          // A bad item is reported and skipped. Inside a chord the other notes remain; outside one
          // no step is added, so the later steps move one earlier.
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
    // A duplicate name is reported, but the pattern is still added.
    for (const PatternDef& q : src_.patterns)
      if (q.name == p.name)
        messages_->error(name.loc, fmt::format("pattern '{}' is defined twice", p.name));
    src_.patterns.push_back(std::move(p));
    end_statement();
  }

  void parse_play() {
    // The form is play CHANNEL PATTERN at BEATS, with optional times (1 to 1048576), every and
    // transpose. loc ends up at the pattern name.
    const Token kw = next();
    Placement pl;
    pl.loc = kw.loc;
    const auto ch = parse_int("the channel", 0, kChannelCount - 1);
    if (!ch) return skip_line();
    pl.channel = static_cast<int>(*ch);
    const Token name = next();
    if (name.kind != Tok::kIdent) {
      messages_->error(name.loc, "play needs a pattern name: play CHANNEL PATTERN at BEATS");
      return skip_line();
    }
    pl.pattern = name.text;
    pl.loc = name.loc;
    if (!(peek().kind == Tok::kIdent && peek().text == "at")) {
      messages_->error(peek().loc, "expected 'at BEATS' after the pattern name");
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
        messages_->error(key.loc, fmt::format("play has no setting '{}'", key.text),
                         "use times=N, every=BEATS and transpose=SEMITONES");
        return skip_line();
      }
    }
    src_.placements.push_back(pl);
    end_statement();
  }

  void parse_stream() {
    const Token kw = next();
    ExplicitStream s;
    s.loc = kw.loc;
    int type = 0;
    // raw takes a whole header value; otherwise CHANNEL off, on or cc N is built into a header by
    // StreamHeader::make.
    if (peek().kind == Tok::kIdent && peek().text == "raw") {
      next();
      const Token h = next();
      const auto v = h.kind == Tok::kNumber ? ParseIntegerText(h.text) : std::nullopt;
      // The value must fit 32 bits and have its low 16 bits zero: 0x31000000 passes, 0x31000001 is
      // refused.
      if (!v || *v < 0 || *v > 0xFFFFFFFFLL || (*v & 0xFFFF) != 0) {
        messages_->error(h.loc, "stream raw needs the header's upper 16 bits, such as 0x31000000");
        return skip_line();
      }
      s.block.header = StreamHeader{static_cast<uint32_t>(*v)};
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
        messages_->error(t.loc, "stream type must be off, on or cc N");
        return skip_line();
      }
      s.block.header = StreamHeader::make(static_cast<int>(*ch), type, cc);
    }
    // The type is read back from the block, so raw headers get the same per-type event syntax as
    // named ones.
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
        messages_->error(t.loc, "the stream events are not closed", "add '}'");
        return;
      }
      const auto time = t.kind == Tok::kNumber ? ParseIntegerText(t.text) : std::nullopt;
      // Times run from 0 to kMaxEventTime, and ':' must follow.
      if (!time || *time < 0 || *time > kMaxEventTime || !expect_punct(":", "after a time")) {
        messages_->error(t.loc,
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
      // Events that go back in time are reported but kept in the order written.
      if (!s.block.events.empty() && e.time < s.block.events.back().time)
        messages_->error(t.loc, "stream events go back in time",
                         "list the events of a stream in time order");
      s.block.events.push_back(e);
    }
    // The count is checked once after the list, so an oversized block is read whole and still
    // appended.
    if (s.block.events.size() > kMaxBlockEvents)
      messages_->error(kw.loc,
                       fmt::format("a stream block holds at most {} events", kMaxBlockEvents));
    src_.streams.push_back(std::move(s));
    end_statement();
  }

  // Only a reference, so the token vector must outlive the Parser, as it does in ParseSongText.
  const std::vector<Token>& tokens_;
  Messages* messages_;
  size_t pos_ = 0;
  int nesting_ = 0;  // nodes being parsed as inputs of others
  SongSource src_;
  // Empty at top level and in channel blocks; parse_statement uses it to tell an instrument block
  // from a channel block.
  std::string scope_;  // the instrument being parsed
  int channel_ = -1;   // the channel block being parsed
  // Channels that already had a block, so that a second block for a channel is reported.
  std::set<int> channel_blocks_;
};

}  // namespace

SongSource ParseSongText(const std::vector<Token>& tokens, Messages* messages) {
  // The SongSource is returned even when errors were reported, holding whatever statements were
  // read.
  return Parser(tokens, messages).run();
}

}  // namespace exm::songfmt
