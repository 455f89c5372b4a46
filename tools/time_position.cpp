#include "tools/time_position.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace exm {
namespace {

constexpr int64_t kRate = 44100;
constexpr size_t kMaxWholeDigits = 9;     // far past any song, far from overflow
constexpr size_t kMaxFractionDigits = 9;  // below a nanosecond
// The farthest frame a position names: over six million years, and far enough
// from the int64 range that no sum or scaling of it overflows.
constexpr int64_t kMaxFrame = int64_t{1} << 53;

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t Digits(std::string_view text) {
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Decimal seconds "S" or "S.F" as frames, rounded to the nearest frame
// (halves up), in integers so that no decimal is misread. `max_whole` bounds
// the whole seconds.
std::optional<int64_t> SecondsToFrames(std::string_view text, int64_t max_whole) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!IsDigits(whole) || whole.size() > kMaxWholeDigits) return std::nullopt;
  if (dot != std::string_view::npos &&
      (!IsDigits(fraction) || fraction.size() > kMaxFractionDigits))
    return std::nullopt;
  const int64_t seconds = Digits(whole);
  if (seconds > max_whole) return std::nullopt;
  int64_t scale = 1;
  for (size_t k = 0; k < fraction.size(); ++k) scale *= 10;
  const int64_t part = fraction.empty() ? 0 : Digits(fraction);
  return seconds * kRate + (2 * part * kRate + scale) / (2 * scale);
}

// The frame of bar `bar` (from 1): four beats a bar, rounded to the nearest
// render block as the compiler rounds note times. Nullopt for a bar beyond
// kMaxFrame (at a tempo near zero), for which no frame count is meaningful.
std::optional<int64_t> BarFrame(int64_t bar, const SongClock& clock) {
  const double beats = static_cast<double>(bar - 1) * 4.0;
  const double samples =
      beats * 60.0 * static_cast<double>(kRate) / static_cast<double>(clock.tempo);
  const double block = std::floor(samples / clock.samples_per_block + 0.5);
  // The conversion below is only defined for values in range.
  if (!(block * clock.samples_per_block <= static_cast<double>(kMaxFrame))) return std::nullopt;
  return static_cast<int64_t>(block) * clock.samples_per_block;
}

std::string Quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // `const char* + std::string` at -O3.
  std::string quoted = "'";
  quoted += text;
  quoted += '\'';
  return quoted;
}

}  // namespace

std::optional<std::string> ParseTimePosition(std::string_view option, std::string_view text,
                                             const SongClock& clock, int64_t* frame) {
  const std::string name(option);
  if (text.starts_with("-")) return name + " cannot be negative, got " + Quoted(text);
  std::optional<int64_t> frames;
  if (text.starts_with("bar:")) {
    const std::string_view number = text.substr(4);
    if (!IsDigits(number) || number.size() > kMaxWholeDigits) {
      return name + " needs a bar number from 1, such as bar:33, got " + Quoted(text);
    }
    const int64_t bar = Digits(number);
    if (bar < 1) return name + ": bars count from 1 (bar:1 is the start), got " + Quoted(text);
    if (!(clock.tempo > 0.0f) || clock.samples_per_block <= 0) {
      return name + ": the song has no tempo to count bars with";
    }
    frames = BarFrame(bar, clock);
    if (!frames) {
      char tempo[32];
      std::snprintf(tempo, sizeof tempo, "%g", static_cast<double>(clock.tempo));
      return name + " " + std::string(text) + " lies beyond any song's end at " + tempo +
             " beats per minute";
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view minutes = text.substr(0, colon);
    const std::string_view seconds = text.substr(colon + 1);
    const size_t whole = seconds.find('.');
    if (IsDigits(minutes) && minutes.size() <= kMaxWholeDigits && whole != 0 &&
        seconds.substr(0, whole).size() <= 2) {
      if (auto part = SecondsToFrames(seconds, 59)) frames = Digits(minutes) * 60 * kRate + *part;
    }
  } else {
    frames = SecondsToFrames(text, INT64_MAX);
  }
  if (!frames) {
    return name + " needs a time such as 83.5 (seconds), 1:23.5 (minutes:seconds) or bar:33, got " +
           Quoted(text);
  }
  *frame = *frames;
  return std::nullopt;
}

std::optional<std::string> ResolveFrameRange(const std::optional<std::string>& from_text,
                                             const std::optional<std::string>& to_text,
                                             const SongClock& clock, FrameRange* range) {
  const int64_t total = clock.total_frames;
  const std::string end = FormatSongTime(total);
  range->from = 0;
  range->to = total;
  if (from_text) {
    if (auto error = ParseTimePosition("--from", *from_text, clock, &range->from)) return error;
    if (range->from >= total) {
      return "--from " + *from_text + " (" + FormatSongTime(range->from) +
             ") is at or past the song's end at " + end;
    }
  }
  if (to_text) {
    if (auto error = ParseTimePosition("--to", *to_text, clock, &range->to)) return error;
    if (range->to > total) {
      return "--to " + *to_text + " (" + FormatSongTime(range->to) +
             ") is past the song's end at " + end;
    }
    if (range->to <= range->from) {
      return "--to " + *to_text + " (" + FormatSongTime(range->to) + ") must come after --from " +
             FormatSongTime(range->from);
    }
  }
  return std::nullopt;
}

std::string FormatSongTime(int64_t frames) {
  // Whole seconds and the rest apart, so that no product overflows.
  frames = std::max<int64_t>(frames, 0);
  const int64_t hundredths = frames / kRate * 100 + (frames % kRate * 100 + kRate / 2) / kRate;
  const int64_t seconds = hundredths / 100 % 60;
  std::string text = std::to_string(hundredths / 6000) + ":" + (seconds < 10 ? "0" : "") +
                     std::to_string(seconds) + ".";
  const int64_t rest = hundredths % 100;
  return text + (rest < 10 ? "0" : "") + std::to_string(rest);
}

}  // namespace exm
