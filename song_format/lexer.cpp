/*
 * Splits song text into tokens in one left-to-right pass, keeping the line and column of each
 * token's start. A depth counter of open parentheses and brackets drops newline tokens inside
 * them, and runs of line ends collapse into one newline token. Errors go to messages and scanning
 * goes on, so the list always ends with a newline followed by kEnd.
 */
#include "song_format/lexer.h"

#include <fmt/format.h>

#include <cctype>

namespace exm::songfmt {
namespace {

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// '#' and '.' count inside an identifier, so "c#4" and "inst.label" are each one token. Tokenize
// stops an identifier before "..".
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '.';
}
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<Token> Tokenize(std::string_view src, Messages* messages) {
  std::vector<Token> tokens;
  size_t i = 0;
  int line = 1, col = 1, depth = 0;
  // Moves i forward and keeps line and column in step, never going past the end.
  auto advance = [&](size_t n = 1) {
    for (size_t k = 0; k < n && i < src.size(); ++k, ++i) {
      if (src[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
  };
  auto peek = [&](size_t ahead = 0) { return i + ahead < src.size() ? src[i + ahead] : '\0'; };
  // The byte order mark is skipped without moving the column.
  if (src.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a UTF-8 byte order mark

  while (i < src.size()) {
    const char c = src[i];
    const SourceLoc loc{line, col};
    if (c == '\n') {
      // A newline token is emitted only at depth 0, and only when the previous token is not
      // already a newline.
      if (depth == 0 && (tokens.empty() || tokens.back().kind != Tok::kNewline))
        tokens.push_back({Tok::kNewline, "\n", loc});
      advance();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      advance();
    } else if (c == '#') {
      while (i < src.size() && src[i] != '\n') advance();
    } else if (ident_start(c)) {
      const size_t start = i;
      while (i < src.size() && ident_char(src[i]) && !(src[i] == '.' && peek(1) == '.')) advance();
      tokens.push_back({Tok::kIdent, std::string(src.substr(start, i - start)), loc});
    } else if (digit(c) || ((c == '-' || c == '+' || c == '.') &&
                            (digit(peek(1)) || (peek(1) == '.' && digit(peek(2)) && c != '.')))) {
      const size_t start = i;
      advance();
      // The number takes letters, digits, '.' and '_', stopping at "..", so "1..4" lexes as 1,
      // "..", 4.
      while (i < src.size()) {
        const char d = src[i];
        if (d == '.' && peek(1) == '.') break;
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_') {
          advance();
        } else if ((d == '-' || d == '+') && (src[i - 1] == 'e' || src[i - 1] == 'E') &&
                   !(i - start >= 2 && (src[start + 1] == 'x' || src[start + 1] == 'X'))) {
          advance();
        } else {
          break;
        }
      }
      tokens.push_back({Tok::kNumber, std::string(src.substr(start, i - start)), loc});
    } else if (c == '"') {
      advance();
      std::string value;
      bool closed = false;
      while (i < src.size() && src[i] != '\n') {
        const char d = src[i];
        if (d == '"') {
          closed = true;
          advance();
          break;
        }
        if (d == '\\') {
          const char e = peek(1);
          if (e == 'n') {
            value += '\n';
          } else if (e == 't') {
            value += '\t';
          } else if (e == '"' || e == '\\') {
            value += e;
          } else if (e == 'x' && hex_value(peek(2)) >= 0 && hex_value(peek(3)) >= 0) {
            value += static_cast<char>(hex_value(peek(2)) * 16 + hex_value(peek(3)));
            // Together with advance(2) below, this consumes all four characters of \xNN.
            advance(2);
          } else {
            // An unknown escape is reported, and both the backslash and the next character are
            // dropped.
            messages->error({line, col}, fmt::format("unknown escape '\\{}' in a string", e),
                            "use \\n, \\t, \\\", \\\\ or \\xNN");
          }
          advance(2);
          continue;
        }
        value += d;
        advance();
      }
      if (!closed) {
        messages->error(loc, "string is not closed on its line", "add the closing '\"'");
      }
      tokens.push_back({Tok::kString, value, loc});
    } else if (c == '.' && peek(1) == '.') {
      tokens.push_back({Tok::kPunct, "..", loc});
      advance(2);
    } else if (std::string_view("()[]{},=:~|/.-+@*").find(c) != std::string_view::npos) {
      if (c == '(' || c == '[') ++depth;
      // A stray closer does not push depth below zero.
      if ((c == ')' || c == ']') && depth > 0) --depth;
      tokens.push_back({Tok::kPunct, std::string(1, c), loc});
      advance();
    } else if (messages->full()) {
      messages->more();
      advance();
    } else {
      messages->error(loc,
                      fmt::format("unexpected character '{}'",
                                  std::isprint(static_cast<unsigned char>(c))
                                      ? std::string(1, c)
                                      : fmt::format("\\x{:02X}", static_cast<unsigned char>(c))));
      advance();
    }
  }
  // A final newline token ends the last statement even without a line end in the text.
  if (tokens.empty() || tokens.back().kind != Tok::kNewline)
    tokens.push_back({Tok::kNewline, "\n", {line, col}});
  tokens.push_back({Tok::kEnd, "", {line, col}});
  return tokens;
}

}  // namespace exm::songfmt
