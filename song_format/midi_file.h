// A reader for Standard MIDI Files (formats 0 and 1): the note and controller
// events of the sixteen channels with their absolute tick times, and the tempo
// map. Anything malformed is reported with its byte offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace exm::songfmt {

struct MidiEvent {
  int64_t tick;
  int channel;  // 0..15
  enum Type { kNoteOff, kNoteOn, kController } type;
  int number;        // key or controller number
  int value;         // velocity (note-on) or controller value
  long long offset;  // byte offset of the event's status or first data byte
};

struct MidiTempo {
  int64_t tick;
  uint32_t micros_per_quarter;
  long long offset;
};

struct MidiFile {
  int format = 0;
  int tracks = 0;
  int ticks_per_quarter = 0;    // 0 with SMPTE timing
  double ticks_per_second = 0;  // SMPTE timing only
  // Events of all tracks merged by tick, stable in track order.
  std::vector<MidiEvent> events;
  std::vector<MidiTempo> tempi;
};

struct MidiError {
  long long offset = 0;
  std::string message;
};

// Parses `bytes`; on failure returns false and fills `error`. A file with more
// note-ons, note-offs or values of one controller (below 120) on a channel
// than a song's stream block holds (65535) is refused at the event that passes
// that limit, while it is read: the song could not take it anyway.
bool ReadMidiFile(std::span<const uint8_t> bytes, MidiFile* midi, MidiError* error);

}  // namespace exm::songfmt
