// The fixed layout of a song, in one place for the engine, the loader and the
// song tools.
//
// Graph image: the node area from word 0 (the root at word 0, channel ch's
// ChannelRoot at word 3 + 3 * ch, the ChannelInstruments of channels 0..15 back
// to back from word 51), then the mono and stereo constant pools up to
// `end_word`. At `end_word` the arpeggio patterns (a count, then 33 words
// each), then the attachments (a count, then per record: node word, byte count,
// bytes packed two to a word).
//
// Event image: a 16-byte header (tempo, total frames, frames per block, coded
// byte count), the delta-coded stream blocks, then a plain end marker. Each
// stream block starts with a 32-bit StreamHeader followed by its event arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/node.h"

namespace exm {

constexpr int kChannelCount = 16;

constexpr uint32_t kRootWord = 0;
constexpr uint32_t kFirstChannelRootWord = 3;
constexpr uint32_t kChannelRootWords = 3;  // node word, mix, gain
constexpr uint32_t ChannelRootWord(int channel) {
  return kFirstChannelRootWord + kChannelRootWords * static_cast<uint32_t>(channel);
}
constexpr uint32_t kFirstChannelInstrumentsWord = ChannelRootWord(kChannelCount);
static_assert(kFirstChannelInstrumentsWord == 51);

// Channel `channel`'s ChannelInstruments: they follow each other from word 51,
// each one word plus its inputs. The graph must hold the channels before it.
inline uint32_t ChannelInstrumentsWord(std::span<const uint16_t> graph, int channel) {
  uint32_t w = kFirstChannelInstrumentsWord;
  for (int c = 0; c < channel; ++c) w += 1 + NodeWord{graph[w]}.input_count();
  return w;
}

// An arpeggio pattern: the loop step, then 32 step words.
constexpr int kPatternSteps = 32;
constexpr int kPatternWords = 1 + kPatternSteps;
constexpr uint32_t kMaxGraphWords = 65536;  // word indices are 16 bits

// The event image's header: four little-endian 32-bit fields.
constexpr size_t kEventTempoOffset = 0;            // beats per minute, a float
constexpr size_t kEventTotalSamplesOffset = 4;     // frames of the song
constexpr size_t kEventSamplesPerBlockOffset = 8;  // frames per render block
constexpr size_t kEventCodedBytesOffset = 12;      // bytes of the coded stream blocks
constexpr size_t kEventHeaderBytes = 16;
constexpr uint32_t kStreamEndMarker = 0xFFFFFFFF;

// Limits this engine sets on songs beyond those of the data model.
constexpr int32_t kMaxTotalSamples = 44100 * 60 * 60;  // one hour
constexpr int32_t kMaxSamplesPerBlock = 4096;
constexpr size_t kMaxStreamBlocks = 65536;
constexpr uint32_t kMaxEventTime = 0xFFFFFF;  // event times count blocks in 24 bits
constexpr size_t kMaxBlockEvents = 0xFFFF;

enum StreamType { kStreamNoteOff = 0, kStreamNoteOn = 1, kStreamController = 3 };

// A stream block's header word: event count (bits 0..15), controller number
// (16..23), type (24..27) and channel (28..31). The block's event arrays follow
// it: time bits 0..7, 8..15 and 16..23, then the key or controller value, then
// for note-ons the velocity; one byte per event each.
struct StreamHeader {
  uint32_t bits = 0;

  static constexpr StreamHeader make(int channel, int type, int controller = 0, int count = 0) {
    return {(static_cast<uint32_t>(channel) << 28) | (static_cast<uint32_t>(type) << 24) |
            (static_cast<uint32_t>(controller) << 16) | static_cast<uint32_t>(count)};
  }
  constexpr bool is_end() const { return bits == kStreamEndMarker; }
  constexpr uint32_t count() const { return bits & 0xFFFF; }
  constexpr int controller() const { return static_cast<int>((bits >> 16) & 0xFF); }
  constexpr int type() const { return static_cast<int>((bits >> 24) & 0xF); }
  constexpr int channel() const { return static_cast<int>(bits >> 28); }
  // The header without its event count.
  constexpr uint32_t stream_bits() const { return bits & 0xFFFF0000u; }
  constexpr size_t arrays() const { return type() == kStreamNoteOn ? 5 : 4; }
  // Bytes of the event arrays after the header.
  constexpr size_t payload_bytes() const { return arrays() * count(); }
};

}  // namespace exm
