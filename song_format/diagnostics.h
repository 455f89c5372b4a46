// Messages of the song tools: "FILE:LINE:COL: error: ..." for text sources,
// "FILE: byte N: error: ..." for binary inputs, each with an optional hint.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace exm::songfmt {

struct SourceLoc {
  int line = 0;  // 1-based; 0 = no position
  int col = 0;
};

struct Diagnostic {
  std::string file;
  SourceLoc loc;
  long long byte_offset = -1;  // for binary inputs (MIDI files)
  std::string message;
  std::string hint;
  bool warning = false;  // printed as "warning:"; the song still compiles
};

// One diagnostic as printed: the location line, then "  hint: ..." when there is one.
std::string FormatDiagnostic(const Diagnostic& d);
std::string FormatDiagnostics(const std::vector<Diagnostic>& list);

// The closest candidate by edit distance, or empty when none is close enough.
std::string ClosestName(const std::string& wrong, const std::vector<std::string>& candidates);

}  // namespace exm::songfmt
