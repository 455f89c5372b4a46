// A minimal song in the fixed layout: sixteen empty channels summed into the
// master. It stands in until the song compiler builds the real song.
#include <cstring>

#include "engine/opcode_table.h"
#include "song/embedded_song.h"

namespace exm {
namespace {

Song build_placeholder() {
  Song s;
  auto& g = s.graph;
  const uint16_t kSum = 67, kOne = 84;
  g = {NodeWord::make(op::kMasterOut, 2, true), kSum, kOne};
  for (int ch = 0; ch < 16; ++ch) {
    g.insert(g.end(), {NodeWord::make(op::kChannelRoot, 2, true),
                       static_cast<uint16_t>(51 + ch), kOne});
  }
  for (int ch = 0; ch < 16; ++ch) g.push_back(NodeWord::make(op::kChannelInstruments, 0, true));
  g.push_back(NodeWord::make(op::kSum, 16, true));
  for (int ch = 0; ch < 16; ++ch) g.push_back(static_cast<uint16_t>(3 + 3 * ch));
  s.first_constant_word = static_cast<uint32_t>(g.size());  // 84
  g.insert(g.end(), {0x0000, 0x3F80});                       // 1.0f
  s.first_stereo_word = s.end_word = static_cast<uint32_t>(g.size());
  g.insert(g.end(), {0, 0});  // no patterns, no attachments

  auto put = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) s.events.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  const float tempo = 138.0f;
  uint32_t tempo_bits;
  std::memcpy(&tempo_bits, &tempo, 4);
  put(tempo_bits);
  put(10533801);
  put(64);
  put(0);
  put(0xFFFFFFFF);
  s.metadata = {{"title", "Placeholder"}, {"author", "exemusic"}};
  return s;
}

}  // namespace

const Song& EmbeddedSong() {
  static const Song song = build_placeholder();
  return song;
}

}  // namespace exm
