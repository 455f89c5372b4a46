// The compiled song: graph image, event image and metadata, the "EXM1" file that
// carries them, and the validation every song passes before the engine sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/node.h"
#include "engine/song_layout.h"

namespace exm {

struct Song {
  std::vector<uint16_t> graph;  // node area, constant pools, patterns, attachments
  uint32_t first_constant_word = 0;
  uint32_t first_stereo_word = 0;
  uint32_t end_word = 0;
  std::vector<uint8_t> events;  // event image as stored: header, delta-coded streams, end marker
  std::vector<std::pair<std::string, std::string>> metadata;  // in file order

  std::string meta(std::string_view key) const;  // empty when missing
  float tempo() const;
  int32_t total_samples() const;
  int32_t samples_per_block() const;
};

// `text` (a song's title, author or other metadata) safe to print on a
// terminal: control characters (C0, DEL and, in UTF-8, C1), which could move
// the cursor, clear the screen or set the window title, written as the song
// text's own escapes, "\x1B".
std::string PrintableText(std::string_view text);

// Running-sum decoding of the stream bytes and its inverse.
void DeltaDecode(std::span<uint8_t> bytes);
void DeltaEncode(std::span<uint8_t> bytes);

// Read-only access to a graph image with its bounds, for validators and tools.
class GraphView {
 public:
  explicit GraphView(const Song& song) : song_(song) {}
  const Song& song() const { return song_; }
  uint32_t size() const { return static_cast<uint32_t>(song_.graph.size()); }
  uint16_t word(uint32_t i) const { return song_.graph[i]; }
  bool is_node_start(uint32_t i) const;
  bool is_constant_start(uint32_t i) const;
  // The value of the constant starting at word i (left, right; a mono
  // constant in both), or none when no constant starts there.
  std::optional<std::pair<float, float>> constant(uint32_t i) const;
  // The node starts of the node area, ascending (filled by validation).
  const std::vector<uint32_t>& node_starts() const { return node_starts_; }
  std::vector<uint32_t>& mutable_node_starts() { return node_starts_; }
  // Total words of the node at start i: node word, inputs, parameters.
  uint32_t node_size(uint32_t i) const;

 private:
  const Song& song_;
  std::vector<uint32_t> node_starts_;
};

// Checks every limit of the data model and every kind's own limits. Returns the
// first violation as one message naming its word index or byte offset.
std::optional<std::string> ValidateSong(const Song& song);

// Parses an "EXM1" file (and validates it). On failure returns false with a message.
bool ParseSongFile(std::span<const uint8_t> bytes, Song* song, std::string* error);
std::vector<uint8_t> WriteSongFile(const Song& song);

// The stream blocks of a decoded event image (for tools and tests).
struct StreamBlockInfo {
  size_t offset;  // byte offset of the header within the decoded stream area
  StreamHeader header;
};
std::vector<StreamBlockInfo> ListStreamBlocks(std::span<const uint8_t> decoded_streams);

}  // namespace exm
