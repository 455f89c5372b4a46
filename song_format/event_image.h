// Stream blocks of the event image: building the image from blocks (header,
// delta-coded streams, end marker) and reading blocks back from a song.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/song_file.h"

namespace exm::songfmt {

constexpr uint32_t kMaxEventTime = 0xFFFFFF;  // 24-bit block count
constexpr size_t kMaxBlockEvents = 0xFFFF;

enum StreamType { kStreamNoteOff = 0, kStreamNoteOn = 1, kStreamController = 3 };

struct StreamEvent {
  uint32_t time;  // in render blocks
  int value;      // key or controller value
  int velocity;   // note-on blocks only
};

struct StreamBlock {
  uint32_t header = 0;  // bits 16..31 of the block header; the count comes from `events`
  std::vector<StreamEvent> events;

  int type() const { return (header >> 24) & 0xF; }
  int channel() const { return static_cast<int>(header >> 28); }
  int controller() const { return (header >> 16) & 0xFF; }
  static uint32_t make_header(int channel, int type, int controller = 0) {
    return (static_cast<uint32_t>(channel) << 28) | (static_cast<uint32_t>(type) << 24) |
           (static_cast<uint32_t>(controller) << 16);
  }
};

// The whole event image: 16-byte header, coded streams, plain end marker.
std::vector<uint8_t> BuildEventImage(float tempo, int32_t total_samples, int32_t samples_per_block,
                                     const std::vector<StreamBlock>& blocks);
// The stream blocks of a song's event image, in image order.
std::vector<StreamBlock> ReadStreamBlocks(const Song& song);

}  // namespace exm::songfmt
