// Recognising key presses in the bytes a terminal sends.
#include "platform/keys.h"

namespace exm {
namespace {

constexpr uint8_t kEscape = 0x1B;

}  // namespace

bool HoldsEscapePress(std::span<const uint8_t> bytes) {
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != kEscape) continue;
    const bool opens_sequence =
        k + 1 < bytes.size() && (bytes[k + 1] == '[' || bytes[k + 1] == 'O');
    if (!opens_sequence) return true;
  }
  return false;
}

bool HoldsQuitPress(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    if (byte == 'q' || byte == 'Q') return true;
  }
  return HoldsEscapePress(bytes);
}

}  // namespace exm
