// MIDI import: Standard MIDI Files built byte by byte, read into the song's
// streams, and malformed files reported with their byte offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "song_format/compiler.h"
#include "song_format/event_image.h"
#include "song_format/midi_file.h"

namespace exm::songfmt {
namespace {

// Wraps a body in a chunk: the four tag bytes, then the body length as a big-endian 32-bit count,
// then the body. A 3-byte body gives the length bytes 0 0 0 3 and 11 bytes in all.
std::vector<uint8_t> chunk(const char* tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(tag, tag + 4);
  const uint32_t n = static_cast<uint32_t>(body.size());
  out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Builds a whole file: a 6-byte header chunk holding format, track count and division as
// big-endian 16-bit fields, then one track chunk per entry of tracks. The high bytes of format and
// track count are written as zero, so only values below 256 come out as given. Division keeps both
// of its bytes, which lets the timing test pass a value with its top bit set.
std::vector<uint8_t> smf(int format, int division,
                         const std::vector<std::vector<uint8_t>>& tracks) {
  std::vector<uint8_t> out =
      chunk("MThd", {0, static_cast<uint8_t>(format), 0, static_cast<uint8_t>(tracks.size()),
                     static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)});
  for (const auto& t : tracks) {
    const auto c = chunk("MTrk", t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Delta 0, meta type 0x2F, length 0: the end-of-track event that closes every track made by
// track().
const std::vector<uint8_t> kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// Callers list only the events before the end; track({}) is a track holding nothing but the
// end-of-track event.
std::vector<uint8_t> track(std::vector<uint8_t> events) {
  events.insert(events.end(), kEndOfTrack.begin(), kEndOfTrack.end());
  return events;
}

// Compiles source with one MIDI file, "in.mid", read through the given reader. The reader hands
// back its own copy of the bytes and refuses any other path. An empty source still imports the
// file, which is how most tests here produce streams.
CompileResult compile_with(const std::string& source, const std::vector<uint8_t>& midi) {
  CompileOptions options;
  options.file = "song.exms";
  options.midi_files = {"in.mid"};
  options.read_file = [midi](const std::string& path, std::vector<uint8_t>* bytes, std::string*) {
    if (path != "in.mid") return false;
    *bytes = midi;
    return true;
  };
  return CompileSongSource(source, options);
}

// (channel, type, controller) -> "time:value[:velocity] ..." of non-empty blocks.
std::map<std::string, std::string> streams_of(const Song& song) {
  std::map<std::string, std::string> out;
  for (const StreamBlock& b : ReadStreamBlocks(song)) {
    // Blocks without events are left out, so a stream the import never wrote is absent from the
    // map, and .at() on its key throws.
    if (b.events.empty()) continue;
    std::string text;
    for (const StreamEvent& e : b.events) {
      // Piece by piece: GCC 12 warns falsely (-Wrestrict) about
      // `const char* + std::string` at -O3.
      if (!text.empty()) text += ' ';
      text += std::to_string(e.time);
      text += ':';
      text += std::to_string(e.value);
      // Velocity is written only for note-on blocks: "0:60:100" is an on at block 0, and "345:60"
      // is an off at block 345.
      if (b.type() == kStreamNoteOn) {
        text += ':';
        text += std::to_string(e.velocity);
      }
    }
    // Indexed by block type: 0 is off, 1 is on, 3 is controller, and type 2 gets "?". The key is
    // the channel, then the type, with the controller number appended, as in "0 cc7". A later
    // block with the same key replaces an earlier one.
    const char* kTypes[] = {"off", "on", "?", "cc"};
    std::string key = std::to_string(b.channel()) + " " + kTypes[b.type()];
    if (b.type() == kStreamController) key += std::to_string(b.controller());
    out[key] = text;
  }
  return out;
}

// Ticks become blocks at 344.53 / 96 = 3.589 per tick. The c4 off at tick 96 lands on block
// 344.53, rounded to 345, and the d4 off and the volume change at tick 144 land on block 516.8,
// rounded to 517. The velocity-0 note-on counts as a note-off. The 0x80 off keeps no velocity in
// its stream, and the mode and program messages leave no stream at all.
TEST(MidiTest, RunningStatusAndVelocityZeroNoteOffs) {
  // 96 ticks per quarter at 120 beats per minute: one beat is 344.53 blocks.
  const auto file = smf(0, 96, {track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 500000 us
                                       0x00, 0x90, 60,   100,                     // c4 on
                                       0x60, 60,   0,                             // running: c4 off
                                       0x00, 62,   80,                            // running: d4 on
                                       0x30, 0x80, 62,   64,                      // d4 off
                                       0x00, 0xB0, 7,    100,                     // volume
                                       0x00, 122,  127,    // local control: mode message, dropped
                                       0x00, 0xC0, 5})});  // program: dropped
  const CompileResult r = compile_with("", file);
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  EXPECT_EQ(r.song.tempo(), 120.0f);
  EXPECT_EQ(streams_of(r.song), (std::map<std::string, std::string>{
                                    {"0 on", "0:60:100 345:62:80"},
                                    {"0 off", "345:60 517:62"},
                                    {"0 cc7", "517:100"},
                                }));
}

TEST(MidiTest, SeveralTracksMergeAndChannelsMapToZeroBased) {
  // Status nibbles 2 and 9 (MIDI channels 3 and 10) become channels 2 and 9. The delta 0x83 0x60
  // is 3 * 128 + 96 = 480 ticks, one beat, so block 345. The delta 0x81 0x70 is 240 ticks, half a
  // beat, 172.27 blocks, so block 172.
  const auto file = smf(1, 480,
                        {track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}),
                         track({0x00, 0x92, 48, 90, 0x83, 0x60, 0x82, 48, 0}),     // channel 3
                         track({0x00, 0x99, 36, 127, 0x81, 0x70, 0x89, 36, 0})});  // channel 10
  const CompileResult r = compile_with("tempo 120", file);
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  EXPECT_EQ(streams_of(r.song), (std::map<std::string, std::string>{
                                    {"2 on", "0:48:90"},
                                    {"2 off", "345:48"},
                                    {"9 on", "0:36:127"},
                                    {"9 off", "172:36"},
                                }));
}

TEST(MidiTest, NotesFollowTheSongTempoAndShortNotesStillEnd) {
  // One beat later at the song's 60 beats per minute is 689.06 blocks; a
  // 1-tick note at 960 ticks per quarter ends in its own block and moves on.
  const auto file =
      smf(0, 960, {track({0x00, 0x90, 60, 100, 0x01, 0x80, 60, 0, 0x87, 0x3F, 0x90, 62, 100})});
  const CompileResult r = compile_with("tempo 60", file);
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  EXPECT_EQ(r.song.tempo(), 60.0f);
  const auto streams = streams_of(r.song);
  EXPECT_EQ(streams.at("0 on"), "0:60:100 689:62:100");
  EXPECT_EQ(streams.at("0 off"), "1:60");
}

TEST(MidiTest, SmpteTimingCountsSeconds) {
  // 25 frames of 40 ticks: 1000 ticks per second; one second is 689.06 blocks.
  const auto file = smf(0, 0xE728, {track({0x00, 0x90, 60, 100, 0x87, 0x68, 0x80, 60, 0})});
  const CompileResult r = compile_with("tempo 100", file);
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  EXPECT_EQ(streams_of(r.song).at("0 off"), "689:60");
}

TEST(MidiTest, TempoChangesAreAnError) {
  // The second tempo meta, 96 ticks in, holds 400000 us, which is 150 beats per minute. Byte 30 is
  // its 0xFF status: after 14 bytes of header chunk and 8 of track header, the delta, the 6-byte
  // first meta and the delta 0x60 fill bytes 22 to 29.
  const auto file = smf(0, 96,
                        {track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0xFF, 0x51, 0x03,
                                0x06, 0x1A, 0x80})});
  const CompileResult r = compile_with("", file);
  ASSERT_FALSE(r.ok);
  // rfind(prefix, 0) == 0 is a starts-with check, so any text after the expected message is
  // allowed.
  EXPECT_EQ(
      FormatDiagnostic(r.errors[0])
          .rfind("in.mid: byte 30: error: tempo changes from 120.000 to 150.000 beats per minute "
                 "at tick 96; a song has a single tempo",
                 0),
      0u)
      << FormatDiagnostic(r.errors[0]);
}

TEST(MidiTest, MalformedFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    long long offset;
    const char* message;
  };
  // A valid 14-byte header chunk: format 0, one track, 96 ticks per quarter. Track data starts at
  // byte 22, after the 8-byte "MTrk" header.
  const std::vector<uint8_t> header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
  // Unlike chunk(), the length field is given apart from the body, so a case can declare more
  // bytes than it supplies.
  auto with_track = [&](std::vector<uint8_t> body, uint32_t declared) {
    std::vector<uint8_t> out = header;
    out.insert(out.end(), {'M', 'T', 'r', 'k', static_cast<uint8_t>(declared >> 24),
                           static_cast<uint8_t>(declared >> 16),
                           static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Offsets point at the field or byte where reading failed. Bytes 4, 8 and 12 are the header's
  // length, format and division fields, and 18 is the track's length field. Byte 14 is where the
  // missing track should start. From byte 22 on comes the track body: 23 is the first byte after
  // the first delta, and 25 is the byte after a note-on's key.
  const Case cases[] = {
      {"not a MIDI file",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       "not a Standard MIDI File"},
      {"short header chunk",
       {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1, 0, 96},
       4,
       "header chunk of 4 bytes, expected 6"},
      {"format 2", smf(2, 96, {track({})}), 8, "MIDI file format 2 is not supported"},
      {"zero division", smf(0, 0, {track({})}), 12, "time division of 0 ticks"},
      {"track chunk longer than the file", with_track({0x00, 0x90, 60, 100}, 50), 18,
       "chunk of 50 bytes runs past the end of the file"},
      {"missing track", header, 14, "file ends after 0 of 1 tracks"},
      {"data byte without running status", with_track({0x00, 60, 100}, 3), 23,
       "data byte 0x3C without a status byte"},
      {"variable-length number of five bytes", with_track({0x81, 0x81, 0x81, 0x81, 0x01}, 5), 22,
       "variable-length number longer than 4 bytes"},
      {"track ends inside an event", with_track({0x00, 0x90, 60}, 3), 23,
       "track ends inside a channel event"},
      {"data byte with its top bit", with_track({0x00, 0x90, 60, 0xE4}, 4), 25,
       "data byte 0xE4 has its top bit set"},
      {"real-time status in a file", with_track({0x00, 0xF8}, 2), 23,
       "status byte 0xF8 does not belong in a MIDI file"},
      {"meta event past its track", with_track({0x00, 0xFF, 0x01, 0x10, 'a'}, 5), 23,
       "meta event of 16 bytes runs past the end of its track"},
      {"events after the end of the track",
       with_track({0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 60, 1}, 8), 26,
       "events after the end-of-track event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiFile midi;
    MidiError error;
    // Each case is read twice: directly here, where error holds the bare offset and message, and
    // through the compiler below.
    ASSERT_FALSE(ReadMidiFile(c.bytes, &midi, &error));
    EXPECT_EQ(error.offset, c.offset);
    EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << error.message;
    // Through the compiler the message carries the file and offset; nothing is built.
    const CompileResult r = compile_with("", c.bytes);
    ASSERT_FALSE(r.ok);
    // The compiler's diagnostic must begin with the file name, the same offset the reader reported
    // and the same message.
    EXPECT_EQ(FormatDiagnostic(r.errors[0])
                  .rfind("in.mid: byte " + std::to_string(c.offset) + ": error: " + c.message, 0),
              0u);
  }
}

TEST(MidiTest, OverlappingNotesOfOneKeyEndOldestFirst) {
  // 1000 c4s 10 ticks apart, all sounding, then their note-offs 1 tick apart
  // from tick 20000: the k-th note-off ends the k-th note-on. 96 ticks per
  // quarter at 120 beats per minute: tick t is block round(t * 3.5888671875).
  std::vector<uint8_t> events = {0x00, 0x90, 60, 100};
  // Notes k = 1 to 999 use running status, three bytes each, so the last on sits at tick 9990.
  for (int k = 1; k < 1000; ++k) events.insert(events.end(), {10, 60, 100});
  events.insert(events.end(), {0xCE, 0x24, 60, 0});  // delta 20010 - 9990 = 10020
  // A velocity-0 note-on under running status ends a note, so the 1000 offs fall on ticks 20010 to
  // 21009.
  for (int k = 1; k < 1000; ++k) events.insert(events.end(), {1, 60, 0});
  const CompileResult r = compile_with("", smf(0, 96, {track(events)}));
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  const auto streams = streams_of(r.song);
  std::istringstream ons(streams.at("0 on")), offs(streams.at("0 off"));
  std::string on, off;
  int k = 0;
  // Entries are read in pairs until either stream runs out, and k must reach 1000. Expected blocks
  // use the same rounding as the import: note 1's on at tick 10 is block 35.89, rounded to 36.
  for (; ons >> on && offs >> off; ++k) {
    const int64_t on_block = std::stoll(on), off_block = std::stoll(off);
    EXPECT_EQ(on_block, std::llround(10 * k * 3.5888671875)) << k;
    EXPECT_EQ(off_block, std::llround((20010 + k) * 3.5888671875)) << k;
  }
  EXPECT_EQ(k, 1000);
}

TEST(MidiTest, MoreNotesThanAStreamBlockHoldsStopAtTheOneThatPassesIt) {
  // 70000 c4s that all sound at once (3 bytes each with running status): the
  // 65536th note-on, at byte 24 + 3 * 65535, is refused and reading stops.
  std::vector<uint8_t> events = {0x00, 0x90, 60, 100};
  // Every note-on has delta 0, so all 70000 are sounding at tick 0 when the limit is crossed.
  for (int k = 1; k < 70000; ++k) events.insert(events.end(), {0, 60, 100});
  for (int k = 0; k < 70000; ++k) events.insert(events.end(), {1, 60, 0});
  const CompileResult r = compile_with("", smf(0, 96, {track(events)}));
  ASSERT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 1u);
  // Note-on j, for j from 1, starts its delta at byte 26 + 3 * (j - 1), so its key byte is 24 + 3
  // * j. The 65536th note-on, j = 65535, gives byte 196629. Exactly one error is expected, none
  // for any later note.
  EXPECT_EQ(FormatDiagnostic(r.errors[0]),
            "in.mid: byte " + std::to_string(24 + 3 * 65535) +
                ": error: channel 0 has more than 65535 note-ons; a stream block holds at most "
                "65535\n");
}

TEST(MidiTest, UnknownChunksAreSkipped) {
  auto file = smf(0, 96, {track({0x00, 0x90, 60, 100})});
  const auto alien = chunk("XFIH", {1, 2, 3});
  // Byte 14 is right after the header chunk, so the 11-byte unknown chunk sits between header and
  // track, and the track after it must still be read.
  file.insert(file.begin() + 14, alien.begin(), alien.end());
  const CompileResult r = compile_with("", file);
  ASSERT_TRUE(r.ok) << FormatDiagnostics(r.errors);
  EXPECT_EQ(streams_of(r.song).at("0 on"), "0:60:100");
}

TEST(MidiTest, MissingFileIsReportedAtTheStatement) {
  CompileOptions options;
  options.file = "song.exms";
  options.read_file = [](const std::string&, std::vector<uint8_t>*, std::string*) { return false; };
  const CompileResult r = CompileSongSource("\nmidi \"gone.mid\"\n", options);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(FormatDiagnostic(r.errors[0]),
            "song.exms:2:6: error: cannot read MIDI file 'gone.mid'\n");
}

// The song format reads no files: without a reader from its caller, even a
// file that exists is not read, and the error says why.
TEST(MidiTest, WithoutAReaderNoFileIsRead) {
  // The file holds only "MThd", but its contents never matter: no read_file is set, so the
  // compiler refuses to read it.
  const std::string path = ::testing::TempDir() + "exists.mid";
  {
    std::ofstream out(path, std::ios::binary);
    out << "MThd";
  }
  CompileOptions options;
  options.file = "song.exms";
  const CompileResult r = CompileSongSource("\nmidi \"" + path + "\"\n", options);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(FormatDiagnostic(r.errors[0]), "song.exms:2:6: error: cannot read MIDI file '" + path +
                                               "': the compiler was given no file reader\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace exm::songfmt
