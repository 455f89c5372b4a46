/*
 * Formats diagnostics as printed lines, gathers one compilation's kept messages plus a count of
 * the dropped ones, and suggests a near name for a misspelt one. FormatDiagnostics only joins
 * FormatDiagnostic's output, and ClosestName scores each candidate with a case-insensitive edit
 * distance.
 */
#include "song_format/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "engine/song_file.h"

namespace exm::songfmt {

std::string FormatDiagnostic(const Diagnostic& d) {
  std::string where = d.file;
  // A byte offset takes precedence over a line and column; with neither, the file name alone leads
  // the message.
  if (d.byte_offset >= 0) {
    where += fmt::format(": byte {}", d.byte_offset);
  } else if (d.loc.line > 0) {
    where += fmt::format(":{}:{}", d.loc.line, d.loc.col);
  }
  // A message may quote the song's own bytes (a formula's stray character):
  // control characters are shown escaped, never sent to the terminal.
  std::string text =
      fmt::format("{}: {}: {}\n", where, d.warning ? "warning" : "error", PrintableText(d.message));
  if (!d.hint.empty()) text += fmt::format("  hint: {}\n", PrintableText(d.hint));
  return text;
}

std::string FormatDiagnostics(const std::vector<Diagnostic>& list) {
  std::string text;
  for (const Diagnostic& d : list) text += FormatDiagnostic(d);
  return text;
}

std::vector<Diagnostic> Messages::all() const {
  std::vector<Diagnostic> list = list_;
  // The summary entry has no position and is not a warning, so it prints as an error after the
  // kept ones.
  if (dropped_ > 0)
    list.push_back({file_, {}, -1, fmt::format("... and {} more errors", dropped_), ""});
  return list;
}

namespace {

// Levenshtein distance that ignores ASCII case, kept in one row: `diagonal` carries the previous
// row's value at j-1. "tmepo" to "tempo" costs 2, as two substitutions.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestName(const std::string& wrong, const std::vector<std::string>& candidates) {
  std::string best;
  // A candidate must lie within max(2, length/3): for a 5-letter name the bound below is 3, so
  // distance 2 passes. On ties the earlier candidate stays, since only a strictly smaller distance
  // replaces it; no candidates give an empty result.
  size_t best_distance = std::max<size_t>(2, wrong.size() / 3) + 1;
  for (const std::string& c : candidates) {
    const size_t d = edit_distance(wrong, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

}  // namespace exm::songfmt
