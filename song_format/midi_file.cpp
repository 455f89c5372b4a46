/*
 * Parses a Standard MIDI File of format 0 or 1 into a MidiFile: the timing from its header, its
 * tempo changes, and the note and controller events of every track merged onto one absolute-tick
 * timeline. Reader walks the header chunk and then each MTrk chunk, decoding delta times, running
 * status, and meta and system exclusive events. Channel events are counted per channel and stream
 * block, so a file that would overflow a block fails early. Any problem stops the parse at once
 * and leaves its byte offset and message in MidiError.
 */
#include "song_format/midi_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/song_layout.h"

namespace exm::songfmt {
namespace {

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, MidiError* error) : bytes_(bytes), error_(error) {}

  // Fills the error and returns false, so each check reads "return fail(...)" and the first
  // failure ends the whole parse.
  bool fail(long long offset, std::string message) {
    error_->offset = offset;
    error_->message = std::move(message);
    return false;
  }

  bool read_header(MidiFile* midi, size_t* pos) {
    // 14 bytes are the 8-byte chunk header plus the 6 header fields.
    if (bytes_.size() < 14 || std::memcmp(bytes_.data(), "MThd", 4) != 0)
      return fail(0, "not a Standard MIDI File (no \"MThd\" header chunk)");
    const uint32_t length = u32(4);
    if (length < 6) return fail(4, fmt::format("header chunk of {} bytes, expected 6", length));
    // The 64-bit sum keeps a huge length from wrapping.
    if (8 + static_cast<uint64_t>(length) > bytes_.size())
      return fail(4, fmt::format("header chunk of {} bytes runs past the end of the file", length));
    midi->format = u16(8);
    midi->tracks = u16(10);
    const uint16_t division = u16(12);
    if (midi->format > 1)
      return fail(8,
                  fmt::format("MIDI file format {} is not supported (only 0 and 1)", midi->format));
    if (midi->format == 0 && midi->tracks != 1)
      return fail(10, fmt::format("format 0 file declares {} tracks, expected 1", midi->tracks));
    // In SMPTE timing the high byte is minus the frame rate and the low byte is ticks per frame.
    // For example, 0xE728 gives 256 - 0xE7 = 25 frames and 0x28 = 40 ticks, so 1000 ticks per
    // second; 29 stands for 29.97.
    if (division & 0x8000) {
      const int frames = 256 - (division >> 8);
      const int per_frame = division & 0xFF;
      if ((frames != 24 && frames != 25 && frames != 29 && frames != 30) || per_frame == 0)
        return fail(12, fmt::format("SMPTE time division 0x{:04X} is not valid", division));
      midi->ticks_per_second = (frames == 29 ? 29.97 : frames) * per_frame;
    } else {
      if (division == 0) return fail(12, "time division of 0 ticks per quarter note");
      midi->ticks_per_quarter = division;
    }
    *pos = 8 + length;
    return true;
  }

  bool read_track(size_t start, size_t end, int track, MidiFile* midi,
                  std::vector<std::pair<MidiEvent, int>>* events) {
    size_t pos = start;
    // tick is absolute: the sum of every delta time since the track's start.
    int64_t tick = 0;
    int running = 0;
    bool ended = false;
    while (pos < end) {
      if (ended) return fail(static_cast<long long>(pos), "events after the end-of-track event");
      uint32_t delta;
      if (!varlen(&pos, end, &delta)) return false;
      tick += delta;
      if (pos >= end) return fail(static_cast<long long>(pos), "track ends inside an event");
      const size_t event_start = pos;
      int status = bytes_[pos];
      // A data byte in the status position reuses the last channel status. Meta and system
      // exclusive events clear it, so a data byte after them fails.
      if (status & 0x80) {
        ++pos;
      } else {
        if (running == 0)
          return fail(
              static_cast<long long>(pos),
              fmt::format("data byte 0x{:02X} without a status byte (no running status)", status));
        status = running;
      }
      if (status == 0xFF) {
        running = 0;
        if (pos >= end) return fail(static_cast<long long>(pos), "meta event without a type");
        const int type = bytes_[pos++];
        uint32_t length;
        if (!varlen(&pos, end, &length)) return false;
        // Comparing with end - pos keeps pos + length from overflowing.
        if (length > end - pos)
          return fail(static_cast<long long>(event_start),
                      fmt::format("meta event of {} bytes runs past the end of its track", length));
        if (type == 0x51) {
          if (length != 3)
            return fail(static_cast<long long>(event_start),
                        fmt::format("tempo event of {} bytes, expected 3", length));
          // A tempo is a 24-bit big-endian count of microseconds per quarter note, kept with its
          // tick and its event offset.
          const uint32_t micros = (bytes_[pos] << 16) | (bytes_[pos + 1] << 8) | bytes_[pos + 2];
          if (micros == 0)
            return fail(static_cast<long long>(event_start), "tempo of 0 microseconds per beat");
          midi->tempi.push_back({tick, micros, static_cast<long long>(event_start)});
        } else if (type == 0x2F) {
          ended = true;
        }
        pos += length;
      } else if (status == 0xF0 || status == 0xF7) {
        running = 0;
        uint32_t length;
        if (!varlen(&pos, end, &length)) return false;
        if (length > end - pos)
          return fail(static_cast<long long>(event_start),
                      fmt::format("system exclusive event of {} bytes runs past the end of its "
                                  "track",
                                  length));
        pos += length;
      } else if (status >= 0xF1) {
        return fail(static_cast<long long>(event_start),
                    fmt::format("status byte 0x{:02X} does not belong in a MIDI file", status));
      } else {
        running = status;
        const int kind = status >> 4;
        // Kinds 0xC and 0xD carry one data byte; the other channel kinds carry two.
        const int data_bytes = (kind == 0xC || kind == 0xD) ? 1 : 2;
        if (end - pos < static_cast<size_t>(data_bytes))
          return fail(static_cast<long long>(event_start), "track ends inside a channel event");
        int data[2] = {0, 0};
        for (int k = 0; k < data_bytes; ++k) {
          data[k] = bytes_[pos + k];
          if (data[k] & 0x80)
            return fail(static_cast<long long>(pos + k),
                        fmt::format("data byte 0x{:02X} has its top bit set", data[k]));
        }
        pos += data_bytes;
        const int channel = status & 0x0F;
        const long long at = static_cast<long long>(event_start);
        // A note-on with velocity 0 counts as a note-off, and a note-off's velocity is dropped.
        // Controllers from 120 up are recorded but not counted, and other kinds are read and
        // discarded.
        if (kind == 0x9 && data[1] > 0) {
          if (!count(channel, 1, at)) return false;
          events->push_back({{tick, channel, MidiEvent::kNoteOn, data[0], data[1], at}, track});
        } else if (kind == 0x8 || kind == 0x9) {
          if (!count(channel, 0, at)) return false;
          events->push_back({{tick, channel, MidiEvent::kNoteOff, data[0], 0, at}, track});
        } else if (kind == 0xB) {
          if (data[0] < 120 && !count(channel, 2 + data[0], at)) return false;
          events->push_back({{tick, channel, MidiEvent::kController, data[0], data[1], at}, track});
        }
      }
    }
    return true;
  }

  bool read(MidiFile* midi) {
    size_t pos;
    if (!read_header(midi, &pos)) return false;
    std::vector<std::pair<MidiEvent, int>> events;
    int track = 0;
    // Only MTrk chunks count toward the declared tracks; chunks of any other type are skipped
    // whole.
    while (track < midi->tracks) {
      if (pos == bytes_.size())
        return fail(static_cast<long long>(pos),
                    fmt::format("file ends after {} of {} tracks", track, midi->tracks));
      if (bytes_.size() - pos < 8)
        return fail(static_cast<long long>(pos), "chunk header runs past the end of the file");
      const uint32_t length = u32(pos + 4);
      if (length > bytes_.size() - pos - 8)
        return fail(static_cast<long long>(pos + 4),
                    fmt::format("chunk of {} bytes runs past the end of the file", length));
      if (std::memcmp(&bytes_[pos], "MTrk", 4) == 0) {
        if (!read_track(pos + 8, pos + 8 + length, track, midi, &events)) return false;
        ++track;
      }
      pos += 8 + length;
    }
    // Events are appended track by track, so the stable sort on tick keeps same-tick events in
    // track order and then file order.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first.tick < b.first.tick; });
    for (auto& e : events) midi->events.push_back(e.first);
    std::stable_sort(midi->tempi.begin(), midi->tempi.end(),
                     [](const MidiTempo& a, const MidiTempo& b) { return a.tick < b.tick; });
    return true;
  }

 private:
  // Both helpers read big-endian values.
  uint32_t u32(size_t p) const {
    return (static_cast<uint32_t>(bytes_[p]) << 24) | (bytes_[p + 1] << 16) | (bytes_[p + 2] << 8) |
           bytes_[p + 3];
  }
  uint16_t u16(size_t p) const { return static_cast<uint16_t>((bytes_[p] << 8) | bytes_[p + 1]); }

  // Reads up to four bytes of 7 bits each; a set top bit means another byte follows. For example,
  // 0x81 0x00 is 128, and the largest value is 0x0FFFFFFF.
  bool varlen(size_t* pos, size_t end, uint32_t* value) {
    const size_t start = *pos;
    *value = 0;
    for (int k = 0; k < 4; ++k) {
      if (*pos >= end)
        return fail(static_cast<long long>(start), "variable-length number runs past its track");
      const uint8_t b = bytes_[(*pos)++];
      *value = (*value << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return fail(static_cast<long long>(start), "variable-length number longer than 4 bytes");
  }

  // Counts an event of a channel's stream block (0 note-offs, 1 note-ons, 2 + N
  // controller N); false, with the error, once it passes the block's limit.
  bool count(int channel, int block, long long at) {
    // Counts are totals for the channel across all tracks.
    if (++stream_events_[channel][block] <= kMaxBlockEvents) return true;
    const std::string what = block == 0   ? "note-offs"
                             : block == 1 ? "note-ons"
                                          : fmt::format("events of controller {}", block - 2);
    return fail(at, fmt::format("channel {} has more than {} {}; a stream block holds at most {}",
                                channel, kMaxBlockEvents, what, kMaxBlockEvents));
  }

  std::span<const uint8_t> bytes_;
  MidiError* error_;
  // 16 channels by 122 blocks: note-offs, note-ons, and controllers 0 to 119.
  std::array<std::array<size_t, 2 + 120>, 16> stream_events_ = {};
};

}  // namespace

bool ReadMidiFile(std::span<const uint8_t> bytes, MidiFile* midi, MidiError* error) {
  *midi = MidiFile{};
  Reader reader(bytes, error);
  return reader.read(midi);
}

}  // namespace exm::songfmt
