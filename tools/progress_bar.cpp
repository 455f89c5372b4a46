/*
 * Draws a progress bar on standard error and redraws it in place with a carriage return. Text
 * builds the line; update writes it only when the text changes; clear blanks it, as the destructor
 * does.
 */
#include "tools/progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace exm {
namespace {

constexpr int kWidth = 30;

}  // namespace

ProgressBar::ProgressBar(std::string label, int64_t total, bool shown)
    : label_(std::move(label)), total_(total), shown_(shown && total > 0) {}

std::string ProgressBar::Text(const std::string& label, int64_t done, int64_t total) {
  // Done is clamped to [0, total], so 50 of 200 gives 7 marks (50*30/200) and 25%, and a zero
  // total gives an empty bar at 0%.
  const int64_t part = total > 0 ? std::clamp<int64_t>(done, 0, total) : 0;
  const int marks = total > 0 ? static_cast<int>(part * kWidth / total) : 0;
  const int percent = total > 0 ? static_cast<int>(part * 100 / total) : 0;
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  return label + " [" + std::string(static_cast<size_t>(marks), '#') +
         std::string(static_cast<size_t>(kWidth - marks), '.') + "] " + number;
}

void ProgressBar::update(int64_t done) {
  if (!shown_) return;
  std::string text = Text(label_, done, total_);
  if (text == last_) return;
  last_ = std::move(text);
  std::fprintf(stderr, "\r%s", last_.c_str());
  std::fflush(stderr);
}

void ProgressBar::clear() {
  if (!shown_ || last_.empty()) return;
  std::fprintf(stderr, "\r%s\r", std::string(last_.size(), ' ').c_str());
  std::fflush(stderr);
  last_.clear();
}

}  // namespace exm
