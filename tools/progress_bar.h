// A progress bar on one line of standard error, shown only on a terminal:
// "rendering [##########..........]  50%".
#pragma once

#include <cstdint>
#include <string>

namespace exm {

class ProgressBar {
 public:
  ProgressBar(std::string label, int64_t total, bool shown);
  ~ProgressBar() { clear(); }
  // Redraws when the shown width or percentage changes.
  void update(int64_t done);
  // Removes the bar from the line.
  void clear();

  // The bar's text for `done` of `total` (without the line's return).
  static std::string Text(const std::string& label, int64_t done, int64_t total);

 private:
  std::string label_;
  int64_t total_;
  bool shown_;
  std::string last_;
};

}  // namespace exm
