// Stream blocks of the event image: building the image from blocks (header,
// delta-coded streams, end marker) and reading blocks back from a song.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/song_file.h"

namespace exm::songfmt {

struct StreamEvent {
  uint32_t time;  // in render blocks
  int value;      // key or controller value
  int velocity;   // note-on blocks only
};

struct StreamBlock {
  StreamHeader header;  // without its count, which comes from `events`
  std::vector<StreamEvent> events;

  int type() const { return header.type(); }
  int channel() const { return header.channel(); }
  int controller() const { return header.controller(); }
};

// The whole event image: 16-byte header, coded streams, plain end marker.
std::vector<uint8_t> BuildEventImage(float tempo, int32_t total_samples, int32_t samples_per_block,
                                     const std::vector<StreamBlock>& blocks);
// The stream blocks of a song's event image, in image order.
std::vector<StreamBlock> ReadStreamBlocks(const Song& song);

}  // namespace exm::songfmt
