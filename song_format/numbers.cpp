/*
 * Converts float32 values to and from their bit patterns and exact text, and parses the integers,
 * doubles and note names the song format reader needs. FloatText prints with std::to_chars, whose
 * shortest form reads back to the same bits. NaN and infinities print as f32:0x with eight hex
 * digits of their bits, and ParseFloatText reads that form back through ParseIntegerText and
 * BitsFloat.
 */
#include "song_format/numbers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace exm::songfmt {

uint32_t FloatBits(float value) {
  uint32_t bits;
  // memcpy copies the object representation, so the bits are read without a pointer cast between
  // float and uint32_t.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float BitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string FloatText(float value) {
  // Printing the raw bits keeps NaN payloads and the sign of infinities exact.
  if (!std::isfinite(value)) return fmt::format("f32:0x{:08X}", FloatBits(value));
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::optional<int64_t> ParseIntegerText(std::string_view text) {
  bool negative = false;
  // The sign is removed first because from_chars takes '-' but not '+', and with base 16 it takes
  // no 0x prefix; so "-0x10" reads as -16.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test leaves "0x" alone in base 10, where it fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used, so "12ab" is refused rather than read as 12.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> ParseDoubleText(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> ParseNoteName(std::string_view text) {
  // Plain key numbers are tried first, so "60" gives 60 and "200" is refused rather than read as a
  // name.
  if (const auto n = ParseIntegerText(text)) {
    if (*n >= 0 && *n <= 127) return static_cast<int>(*n);
    return std::nullopt;
  }
  static constexpr int kSteps[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (text.size() < 2) return std::nullopt;
  // OR-ing 0x20 lowercases an ASCII letter, so "C4" and "c4" give the same key.
  const char letter = static_cast<char>(text[0] | 0x20);
  if (letter < 'a' || letter > 'g') return std::nullopt;
  int key = kSteps[letter - 'a'];
  size_t i = 1;
  if (text[i] == '#') {
    ++key, ++i;
  } else if (text[i] == 'b' && i + 1 < text.size()) {
    --key, ++i;
  }
  const auto octave = ParseIntegerText(text.substr(i));
  // The octave must be plain digits, so signs and hex are refused. For example, "eb5" gives (5 +
  // 1) * 12 + 3 = 75.
  if (!octave || text.substr(i).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int64_t result = (*octave + 1) * 12 + key;
  if (result < 0 || result > 127) return std::nullopt;
  return static_cast<int>(result);
}

std::optional<float> ParseFloatText(std::string_view text) {
  if (text.substr(0, 4) == "f32:") {
    const auto bits = ParseIntegerText(text.substr(4));
    if (!bits || *bits < 0 || *bits > 0xFFFFFFFFLL) return std::nullopt;
    return BitsFloat(static_cast<uint32_t>(*bits));
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial read is refused before the error codes are checked.
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) return std::nullopt;
  if (result.ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace exm::songfmt
