// Tokens of the song text format. Line ends separate statements except inside
// parentheses and brackets; '#' at the start of a token begins a comment (so
// note names such as "c#4" stay one token).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "song_format/diagnostics.h"

namespace exm::songfmt {

enum class Tok { kIdent, kNumber, kString, kPunct, kNewline, kEnd };

struct Token {
  Tok kind;
  std::string text;  // identifier, number text, punctuation, or the decoded string bytes
  SourceLoc loc;
};

// Splits `source` into tokens. Malformed input (an unterminated string, a stray
// byte) is reported into `messages` and skipped.
std::vector<Token> Tokenize(std::string_view source, Messages* messages);

}  // namespace exm::songfmt
