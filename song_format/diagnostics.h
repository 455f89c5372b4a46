// Messages of the song tools: "FILE:LINE:COL: error: ..." for text sources,
// "FILE: byte N: error: ..." for binary inputs, each with an optional hint.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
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

// The messages of one compilation. The first kMaxKept are kept; the rest are
// only counted, so that a file that is no song text at all (one error per
// byte) costs neither memory nor pages of output.
class Messages {
 public:
  static constexpr size_t kMaxKept = 20;

  explicit Messages(std::string file) : file_(std::move(file)) {}
  void error(SourceLoc loc, std::string message, std::string hint = "") {
    add({file_, loc, -1, std::move(message), std::move(hint)});
  }
  void add(Diagnostic d) {
    if (list_.size() < kMaxKept) {
      list_.push_back(std::move(d));
    } else {
      ++dropped_;
    }
  }
  // True once further messages are only counted: a caller with many may count
  // one with more() instead of composing it.
  bool full() const { return list_.size() >= kMaxKept; }
  void more() { ++dropped_; }
  bool ok() const { return list_.empty(); }
  const std::string& file() const { return file_; }
  // The kept messages, followed by "... and N more errors" when some were dropped.
  std::vector<Diagnostic> all() const;

 private:
  std::string file_;
  std::vector<Diagnostic> list_;
  size_t dropped_ = 0;
};

// The closest candidate by edit distance, or empty when none is close enough.
std::string ClosestName(const std::string& wrong, const std::vector<std::string>& candidates);

}  // namespace exm::songfmt
