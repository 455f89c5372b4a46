// Exact text forms of the numbers the song format stores: float32 values print
// as the shortest decimal that reads back to the same bits, or as f32:0xBITS
// when no decimal does (NaN, infinities).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exm::songfmt {

std::string FloatText(float value);
// Reads a decimal ("0.5", "-1e-3", "12") or "f32:0x3F800000" into a float32.
std::optional<float> ParseFloatText(std::string_view text);
// Reads a decimal integer or 0x-hex integer (optionally signed) in full.
std::optional<int64_t> ParseIntegerText(std::string_view text);
// Reads a decimal as a double ("0.25", "1e3").
std::optional<double> ParseDoubleText(std::string_view text);

// A note name such as "c4" (key 60), "f#2", "eb5", or a key number 0..127.
std::optional<int> ParseNoteName(std::string_view text);

uint32_t FloatBits(float value);
float BitsFloat(uint32_t bits);

}  // namespace exm::songfmt
