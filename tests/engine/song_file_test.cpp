/*
 * Tests the song file format from several sides. A song built by TestSong must round-trip through
 * WriteSongFile and ParseSongFile byte for byte. ValidateSong must reject a song broken one rule
 * at a time, naming the first violation it finds. ParseSongFile must report file-level damage with
 * a message. Randomly damaged files must either be refused with a message or be rendered by the
 * engine. Every case starts from a fresh TestSong through small_song, so no mutation leaks from
 * one row into the next.
 */
#include "engine/song_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/test_song.h"

namespace exm {
namespace {

using test::Ref;
using test::TestSong;

// Builds the shared fixture. It holds an unused per-voice OnePole node, so the graph contains a
// non-global node for the per-voice-input row. It also holds a Clip master fed by a mono and a
// stereo constant, one all-zero 33-word pattern, and events on channels 0 and 3 that fill a
// note-off, a note-on and a controller block.
Song small_song(TestSong& t) {
  Ref voice = t.node(op::kOnePole, {t.constant(0.5), t.constant(0.25)}, {}, false);
  (void)voice;
  t.master(t.node(op::kClip, {t.constant(0.5), t.stereo(0.25, 0.75)}));
  t.pattern(std::vector<uint16_t>(33, 0));
  t.note_on(0, 1, 60, 100);
  t.note_off(0, 2, 60);
  t.controller(3, 1, 7, 64);
  return t.build(1000);
}

TEST(SongFile, WriteThenParseGivesTheSameSong) {
  TestSong t;
  Song song = small_song(t);
  // The metadata covers a non-ASCII value, a value containing '=' and an empty value. The round
  // trip must keep all three intact.
  song.metadata = {{"title", "Ünïcode title"}, {"author", "A = B"}, {"x-extra", ""}};
  const std::vector<uint8_t> bytes = WriteSongFile(song);
  Song back;
  std::string error;
  ASSERT_TRUE(ParseSongFile(bytes, &back, &error)) << error;
  EXPECT_EQ(back.graph, song.graph);
  EXPECT_EQ(back.events, song.events);
  EXPECT_EQ(back.metadata, song.metadata);
  EXPECT_EQ(back.meta("author"), "A = B");
  // Writing the parsed song again must reproduce the exact bytes, so the parse-then-write path may
  // not change a single byte.
  EXPECT_EQ(WriteSongFile(back), bytes);
}

// Each row breaks one rule of a valid song and names the message it must give.
TEST(SongFile, MalformedSongsAreRejectedWithTheFirstViolation) {
  struct Row {
    const char* name;
    std::function<void(Song&, TestSong&)> mutate;
    const char* message;
  };
  // Returns a reference into the graph image so a row can rewrite one word in place. Word 0 is the
  // root's node word.
  auto node_word = [](Song& s, uint32_t w) -> uint16_t& { return s.graph[w]; };
  // Graph layout the rows rely on: the root occupies words 0 to 2 (node word, signal input, gain).
  // Channel roots start at word 3 in steps of three, so word 6 is channel 1's root. Clearing bit
  // 15 of a node word makes it per-voice. In the event bytes, 0 to 3 hold the tempo float, 4 to 7
  // the total samples, 8 to 11 the block length and 12 to 15 the coded stream size, all
  // little-endian.
  const Row rows[] = {
      {"odd mono pool", [](Song& s, TestSong&) { s.first_stereo_word -= 1; },
       "odd number of words"},
      {"bounds out of order", [](Song& s, TestSong&) { s.first_constant_word = s.end_word + 4; },
       "out of order"},
      {"end word outside image",
       [](Song& s, TestSong&) {
         // Zeroing both pool starts keeps the earlier checks passing: the mono pool is empty and
         // so even, and the bounds stay in order. The 16-bit range check is therefore the first
         // one hit.
         s.end_word = 70000;
         s.first_stereo_word = 0;
         s.first_constant_word = 0;
       },
       "16-bit word index range"},
      {"unsupported opcode",
       [&](Song& s, TestSong&) { node_word(s, 0) = NodeWord::make(14, 2, true); },
       "word 0: opcode 14 is not a node kind"},
      {"bit 7", [&](Song& s, TestSong&) { node_word(s, 0) |= 0x80; }, "bit 7"},
      {"input count",
       [&](Song& s, TestSong&) { node_word(s, 0) = NodeWord::make(op::kCrossfade, 2, true); },
       "Crossfade takes 3 inputs, not 2"},
      {"root per-voice", [&](Song& s, TestSong&) { node_word(s, 0) &= 0x7FFF; },
       "root node must be a global word"},
      {"channel root kind",
       [&](Song& s, TestSong&) { node_word(s, 6) = NodeWord::make(op::kMul, 2, true); },
       "word 6: expected the global ChannelRoot of channel 1"},
      {"instruments input not a manager",
       [](Song& s, TestSong&) {
         // Replaces the whole song with one whose channel 0 ChannelInstruments lists a Mul node
         // instead of a manager.
         TestSong u;
         u.instrument(0, u.node(op::kMul, {u.constant(1), u.constant(1)}));
         s = u.build(64);
       },
       "not a VoiceManager"},
      {"input inside another node", [](Song& s, TestSong&) { s.graph[1] = 1; },
       "input 0 names word 1"},
      {"input beyond end word",
       [&](Song& s, TestSong&) { s.graph[1] = static_cast<uint16_t>(s.end_word); },
       "neither a node nor a constant"},
      {"global node with per-voice input",
       [&](Song& s, TestSong& t) {
         // Points the global root's signal input at the per-voice OnePole node. Its word is known
         // because build recorded the node words in t.
         s.graph[1] = t.word(Ref{Ref::kNode, 0});
       },
       "has per-voice input"},
      {"pattern loop step", [&](Song& s, TestSong&) { s.graph[s.end_word + 1] = 32; },
       "loop step 32"},
      {"words after attachments", [&](Song& s, TestSong&) { s.graph.push_back(0); },
       "follow the last attachment"},
      {"attachment on a constant",
       [&](Song& s, TestSong&) {
         // The last graph word is the attachment count. Setting it to 1 and appending one
         // attachment aims that attachment at the first mono constant. The attachment is its
         // target word, byte length 2, and one word holding both bytes.
         s.graph.back() = 1;
         s.graph.insert(s.graph.end(), {static_cast<uint16_t>(s.first_constant_word), 2, 0x4141});
       },
       "is not a global node"},
      {"tempo",
       [](Song& s, TestSong&) {
         // Bytes 2 and 3 are the high half of the little-endian tempo float. Writing 0xFF and 0xC0
         // there sets every exponent bit and a mantissa bit, so the tempo becomes a NaN whatever
         // the low bytes hold.
         s.events[3] = 0xFF;
         s.events[2] = 0xC0;
       },
       "tempo"},
      {"block length", [](Song& s, TestSong&) { s.events[8] = 60; }, "block length 60"},
      {"negative length", [](Song& s, TestSong&) { s.events[7] = 0x80; }, "length of"},
      {"coded size", [](Song& s, TestSong&) { s.events[12] += 1; }, "coded bytes"},
      {"end marker", [](Song& s, TestSong&) { s.events.back() = 0; }, "missing end marker"},
      {"metadata key",
       [](Song& s, TestSong&) {
         // An empty key makes the metadata line fail the key=value check.
         s.metadata = {{"", "x"}};
       },
       "not a key=value line"},
      {"metadata utf-8",
       [](Song& s, TestSong&) {
         // Two bytes that do not form valid UTF-8.
         s.metadata = {{"title", "\xC3\x28"}};
       },
       "UTF-8"},
  };
  // Each row starts from a fresh song, so only its one mutation is present. The expected message
  // must therefore come from the first violation found.
  for (const Row& r : rows) {
    TestSong t;
    Song song = small_song(t);
    r.mutate(song, t);
    const auto error = ValidateSong(song);
    ASSERT_TRUE(error.has_value()) << r.name;
    EXPECT_NE(error->find(r.message), std::string::npos) << r.name << ": " << *error;
  }
}

// A kind that is described but not built yet is rejected, whatever its inputs;
// checked while such a kind is left.
TEST(SongFile, KindsNotBuiltAreRejected) {
  // Fills OpcodeTable before the scan. The scan picks the first opcode that has a description but
  // no tick function.
  InitOpcodeTable();
  int unbuilt = -1;
  for (int opcode = 0; opcode < kOpcodeCount && unbuilt < 0; ++opcode)
    if (OpcodeTable[opcode].desc != nullptr && OpcodeTable[opcode].tick == nullptr)
      unbuilt = opcode;
  // Skips rather than passing vacuously once every described kind has a tick.
  if (unbuilt < 0) GTEST_SKIP() << "every described kind is built";
  TestSong t;
  Song song = small_song(t);
  // Two inputs and the global flag keep the root's shape, so the kind is the only thing that
  // changes.
  song.graph[0] = NodeWord::make(unbuilt, 2, true);
  const auto error = ValidateSong(song);
  ASSERT_TRUE(error.has_value()) << OpcodeTable[unbuilt].name;
  EXPECT_NE(error->find("not supported"), std::string::npos) << *error;
}

// Stream blocks are checked in their decoded form.
TEST(SongFile, MalformedStreamsAreRejected) {
  struct Row {
    const char* name;
    std::function<void(TestSong&)> events;
    const char* message;
  };
  // Keys and controller numbers are stored as single bytes, so 200 and 130 survive encoding. Only
  // the check on the decoded blocks can catch them.
  const Row rows[] = {
      {"key above 127", [](TestSong& t) { t.note_on(0, 0, 200, 1); }, "key 200"},
      {"controller above 127", [](TestSong& t) { t.controller(0, 0, 130, 1); },
       "controller number 130"},
  };
  for (const Row& r : rows) {
    TestSong t;
    r.events(t);
    const auto error = ValidateSong(t.build(64));
    ASSERT_TRUE(error.has_value()) << r.name;
    EXPECT_NE(error->find(r.message), std::string::npos) << r.name << ": " << *error;
  }
}

TEST(SongFile, FileLevelErrorsNameTheirByteOffset) {
  TestSong t;
  // Every mutation applies to a copy of this one valid file.
  const std::vector<uint8_t> good = WriteSongFile(small_song(t));
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* message;
  };
  const Row rows[] = {
      {"signature", [](auto& b) { b[0] = 'X'; }, "no \"EXM1\" signature"},
      {"empty", [](auto& b) { b.clear(); }, "signature"},
      {"truncated graph", [](auto& b) { b.resize(30); }, "byte offset 16"},
      {"metadata size", [](auto& b) { b.push_back('x'); }, "metadata of"},
      {"metadata without line feed",
       [](auto& b) {
         // Drops the final byte and overwrites the one before it, so the metadata text no longer
         // ends as written.
         b.pop_back();
         b[b.size() - 1 - 0] = 'x';
       },
       "metadata"},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> bytes = good;
    r.mutate(bytes);
    Song song;
    std::string error;
    EXPECT_FALSE(ParseSongFile(bytes, &song, &error)) << r.name;
    EXPECT_NE(error.find(r.message), std::string::npos) << r.name << ": " << error;
  }
}

// Random damage to a valid file: the loader either rejects it or the engine
// renders it; neither crashes nor reads outside the images (run under ASan in CI).
TEST(SongFile, DamagedFilesNeverCrash) {
  TestSong t;
  const std::vector<uint8_t> good = WriteSongFile(small_song(t));
  // A fixed seed makes the 3000 trials identical on every run, so any crash reproduces.
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> bytes = good;
    // Each trial overwrites 1 to 4 random bytes with random values. One trial in eight then also
    // truncates the file to a random shorter length, which may be zero.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    Song song;
    std::string error;
    if (!ParseSongFile(bytes, &song, &error)) {
      // A refusal must carry a message.
      EXPECT_FALSE(error.empty());
      continue;
    }
    ++accepted;
    // Accepted songs are started and rendered for up to four blocks into a buffer of two floats
    // per frame.
    StartEngine(engine(), song);
    RenderFpMode mode;
    Renderer r(engine());
    std::vector<float> block(2 * static_cast<size_t>(song.samples_per_block()));
    for (int b = 0; b < 4 && !r.done(); ++b) r.render(block.data(), 1);
  }
  // The engine is shut down once, after the last trial.
  ShutdownEngine(engine());
  // Guards against a parser that rejects everything, which would let the test pass without
  // rendering anything.
  EXPECT_GT(accepted, 0) << "some damage leaves a valid song (constants, times)";
}

}  // namespace
}  // namespace exm
