// Parameter words of every node kind, written by meaning: flags and modes by
// name, key ranges, polyphony, filter types, stage counts, step patterns,
// formula programs, with "params=[...]" as the raw fallback for any kind.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "song_format/diagnostics.h"

namespace exm::songfmt {

struct ClauseValue {
  enum Kind { kNone, kIdent, kNumber, kString, kRange, kWords } kind = kNone;
  std::string text;   // identifier, number text or string bytes; range start
  std::string text2;  // range end
  std::vector<int64_t> words;
};

struct Clause {
  std::string name;
  ClauseValue value;
  SourceLoc loc;
};

struct ParamContext {
  int channel = -1;  // channel block the node sits in, -1 outside
  // Arpeggio pattern number of a name, or -1.
  std::function<int(const std::string&)> pattern_index;
};

struct ParamError {
  std::string message;
  std::string hint;
  SourceLoc loc;
};

// Encodes the clauses of a node of `opcode` into its parameter words.
// `param_words` is the kind's fixed count (-1 for variable-length kinds).
bool EncodeParams(int opcode, int param_words, const std::vector<Clause>& clauses,
                  const ParamContext& context, std::vector<uint16_t>* words, ParamError* error);

// Clauses that encode back to exactly `words` (named where possible, raw otherwise).
std::vector<Clause> DecodeParams(int opcode, int param_words, std::span<const uint16_t> words,
                                 const std::function<std::string(int)>& pattern_name);

// Source text of clauses: " name=value name ..." (with a leading space), or empty.
std::string ClausesText(const std::vector<Clause>& clauses);

// Text of a string literal with escapes, quotes included.
std::string QuoteString(std::string_view bytes);

}  // namespace exm::songfmt
