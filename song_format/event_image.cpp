/*
 * Turns stream blocks into the song's event image and reads them back. Each block is a header word
 * carrying its event count, then its event fields as separate byte planes. The whole run of blocks
 * is delta-coded, then framed by a 16-byte header (tempo bits, total frames, frames per block,
 * coded length) and followed by an end marker outside the coding.
 */
#include "song_format/event_image.h"

#include <cstring>

#include "engine/bytes.h"

namespace exm::songfmt {

std::vector<uint8_t> BuildEventImage(float tempo, int32_t total_samples, int32_t samples_per_block,
                                     const std::vector<StreamBlock>& blocks) {
  std::vector<uint8_t> streams;
  for (const StreamBlock& b : blocks) {
    const size_t n = b.events.size();
    append_le32(streams, b.header.stream_bits() | static_cast<uint32_t>(n));
    // Times are written as three planes, low byte, then middle, then high, so only 24 bits of a
    // time are stored.
    for (int shift : {0, 8, 16})
      for (const StreamEvent& e : b.events)
        streams.push_back(static_cast<uint8_t>(e.time >> shift));
    for (const StreamEvent& e : b.events) streams.push_back(static_cast<uint8_t>(e.value));
    if (b.type() == kStreamNoteOn)
      for (const StreamEvent& e : b.events) streams.push_back(static_cast<uint8_t>(e.velocity));
  }
  // The delta coding covers only the stream bytes; the header and end marker are added after it,
  // uncoded.
  DeltaEncode(streams);
  std::vector<uint8_t> image;
  uint32_t tempo_bits;
  std::memcpy(&tempo_bits, &tempo, sizeof tempo_bits);
  append_le32(image, tempo_bits);
  append_le32(image, static_cast<uint32_t>(total_samples));
  append_le32(image, static_cast<uint32_t>(samples_per_block));
  append_le32(image, static_cast<uint32_t>(streams.size()));
  image.insert(image.end(), streams.begin(), streams.end());
  append_le32(image, kStreamEndMarker);
  return image;
}

std::vector<StreamBlock> ReadStreamBlocks(const Song& song) {
  std::vector<StreamBlock> blocks;
  // An image too short, or a coded length past its end, gives no blocks at all rather than a
  // partial read.
  if (song.events.size() < kEventHeaderBytes + 4) return blocks;
  const uint32_t coded = read_le32(&song.events[kEventCodedBytesOffset]);
  if (coded > song.events.size() - kEventHeaderBytes) return blocks;
  std::vector<uint8_t> streams(song.events.begin() + kEventHeaderBytes,
                               song.events.begin() + kEventHeaderBytes + coded);
  DeltaDecode(streams);
  for (const StreamBlockInfo& info : ListStreamBlocks(streams)) {
    StreamBlock b;
    const uint8_t* base = &streams[info.offset];
    b.header = StreamHeader{info.header.stream_bits()};
    const size_t n = info.header.count();
    const size_t arrays = info.header.arrays();
    // A block whose planes would run past the decoded bytes ends the list; the blocks before it
    // are kept.
    if (info.offset + 4 + info.header.payload_bytes() > streams.size()) break;
    const uint8_t* a = base + 4;
    for (size_t k = 0; k < n; ++k) {
      // With n events the planes start at a, a+n, a+2n (time bytes), a+3n (values) and, with five
      // arrays, a+4n (velocities); for n = 2 the second event's value is a[7].
      b.events.push_back({static_cast<uint32_t>(a[k] | (a[n + k] << 8) | (a[2 * n + k] << 16)),
                          a[3 * n + k], arrays == 5 ? a[4 * n + k] : 0});
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

}  // namespace exm::songfmt
