// Preparing a copy of the player-only program to carry a bundle: its mark set
// to where the trailer will start. Only exemusic needs this, so it is kept out
// of the player-only program, whose one copy of the mark's magic is the mark.
#include <cstring>

#include "player/bundle.h"

namespace exm {

std::optional<std::string> PrepareBundleImage(std::vector<uint8_t>* program) {
  const std::span<const uint8_t> bytes(*program);
  const auto is_mark = [&](size_t at) {
    return std::memcmp(bytes.data() + at, kBundleMarkMagic.data(), kBundleMarkMagic.size()) == 0;
  };
  constexpr size_t kMarkBytes = 16 + 8;
  std::optional<size_t> mark;
  for (size_t at = 0; at + kMarkBytes <= bytes.size(); ++at) {
    if (bytes[at] != static_cast<uint8_t>(kBundleMarkMagic[0]) || !is_mark(at)) continue;
    if (mark) return "not a player-only program (its bundle mark occurs twice)";
    mark = at;
  }
  if (!mark) return "not a player-only program (it has no bundle mark)";
  uint64_t offset = 0;
  for (int k = 0; k < 8; ++k) offset |= static_cast<uint64_t>(bytes[*mark + 16 + k]) << (8 * k);
  if (offset != 0) {
    // A bundle already: its own image is the part before its trailer.
    if (offset > bytes.size() || offset <= *mark + kMarkBytes)
      return "a damaged bundle (its mark points outside the program)";
    program->resize(offset);
  }
  const uint64_t image = program->size();
  for (int k = 0; k < 8; ++k) (*program)[*mark + 16 + k] = static_cast<uint8_t>(image >> (8 * k));
  return std::nullopt;
}

}  // namespace exm
