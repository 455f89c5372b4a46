// Round trips: source -> song -> decompiled source -> song gives identical
// bytes, for authored songs and for raw layouts the compiler would never make.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/opcode_table.h"
#include "song_format/compiler.h"
#include "song_format/decompiler.h"
#include "song_format/kind_params.h"
#include "tests/engine/test_song.h"
#include "tests/song/song_texts.h"
#include "tests/support/song_builder.h"

namespace exm::test {
namespace {

// Decompiles `song`, compiles the text and expects the same file bytes; the
// text of the second song must be the same text again.
void ExpectRoundTrip(const Song& song, const std::string& name) {
  SCOPED_TRACE(name);
  const songfmt::DecompileResult text = songfmt::DecompileSong(song);
  ASSERT_TRUE(text.ok) << text.error;
  songfmt::CompileOptions options;
  options.file = name;
  const songfmt::CompileResult again = songfmt::CompileSongSource(text.text, options);
  ASSERT_TRUE(again.ok) << songfmt::FormatDiagnostics(again.errors) << text.text;
  EXPECT_EQ(WriteSongFile(again.song), WriteSongFile(song)) << text.text;
  const songfmt::DecompileResult text2 = songfmt::DecompileSong(again.song);
  EXPECT_EQ(text2.text, text.text);
}

TEST(RoundTripTest, AuthoredSongWithEveryKind) {
  ExpectRoundTrip(CompileSongTextUnchecked(kEveryKindSong), "every kind");
}

TEST(RoundTripTest, AuthoredSongsThatPassValidation) {
  const Song placeholder = CompileSongText(R"(
    length 10533801
    root = MasterOut(Clip(Pan(Overdrive(OnePole(Sum(ch0, ch1), 0.2), 0.1), 0.5), 1), 0.8)
  )");
  ExpectRoundTrip(placeholder, "placeholder-like");
  // An empty source is compiled and sent round as well.
  ExpectRoundTrip(CompileSongText(""), "empty text");
}

// Raw layouts built word by word, each with something the compiler's own
// output never has.
TEST(RoundTripTest, RawLayouts) {
  struct Case {
    const char* name;
    std::function<Song()> build;
  };
  const Case cases[] = {
      {"constants out of first-use order, duplicated and unused",
       [] {
         TestSong t;
         // Two constants of equal value, a negative zero and an unused stereo pair. Byte equality
         // means each must come back as its own entry, neither merged nor dropped.
         const Ref a = t.constant(0.5f), b = t.constant(0.5f);
         t.constant(-0.0f);
         t.stereo(1.0f, 1.0f);
         const Ref s = t.stereo(0.25f, -0.25f);
         t.master(t.node(op::kAdd, {b, t.node(op::kMul, {a, s})}));
         return t.build(1000);
       }},
      {"per-voice and unreachable nodes",
       [] {
         TestSong t;
         t.node(op::kClip, {t.constant(2.0f), t.constant(1.0f)}, {}, false);
         t.node(op::kSum, {}, {}, true);
         return t.build(1000);
       }},
      {"parameter words with bits of no meaning",
       [] {
         TestSong t;
         const Ref x = t.constant(0.5f);
         t.node(op::kEnvelope, {x, x, x, x, x}, {0x0041}, false);
         t.node(op::kBiquad, {x, x, x, x}, {0xF03F}, true);
         t.node(op::kShaper, {x, x, x}, {0x0007}, true);
         t.node(op::kFormantFilter, {x, x}, {0x0040}, true);
         t.node(op::kController, {x}, {0x1234}, true);
         t.node(op::kSamplePlayer, {x, x, x, x, x, x, x}, {0x0009}, true);
         t.node(op::kUnisonOscillator, {x, x, x, x, x, x}, {0x0F02}, true);
         t.node(op::kStepGate, {x, x, x, x},
                {0x2111, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFFFF}, true);
         return t.build(1000);
       }},
      {"formula programs: odd length with a fill byte, leftover stack, unknown codes",
       [] {
         TestSong t;
         const Ref x = t.constant(0.5f);
         t.node(op::kFormula, {x, x}, {0x2323, 0x7F80}, true);  // in0 in0 end, fill 0x7F
         t.node(op::kFormula, {x, x}, {0x8023}, true);          // in0 end: value left over
         t.node(op::kFormula, {x, x}, {0x602B, 0x0080}, true);  // code 43, store, end
         t.node(op::kFormula, {x, x}, {0x0000, 0x3F80, 0x0080},
                true);  // immediate 1.0 then end; leftover
         return t.build(1000);
       }},
      {"arpeggio patterns and attachments of every shape",
       [] {
         TestSong t;
         std::vector<uint16_t> pattern(33, 0);
         pattern[0] = 31;
         pattern[1] = 0x7F60;
         pattern[2] = 0x0012;
         pattern[32] = 0xFF3F;
         t.pattern(pattern);
         std::vector<uint16_t> looped(33, 0x0020);
         looped[0] = 40;  // a loop step the engine rejects, kept as words
         t.pattern(looped);
         const Ref say = t.node(op::kSpeech, {});
         // The explicit length keeps the trailing NUL, where the const char* constructor would
         // stop at it. The next attachment has two embedded NULs, and the one after is empty.
         t.attach(say, std::string("odd\0", 4) + "x");
         t.attach(say, std::string("two\0nul\0", 8));
         t.attach(say, "");
         t.attach(say, std::string("\xC3\xA9t\xE9\n\"q\"\0", 9));
         return t.build(1000);
       }},
      {"events: controllers, note switches and times up to 24 bits",
       [] {
         TestSong t;
         t.note_on(3, 0, 60, 100);
         t.note_on(3, 0, 64, 0);
         // 0xFFFFFF is the largest time a 24-bit field holds.
         t.note_off(3, 0xFFFFFF, 60);
         t.controller(3, 5, 0, 255);
         t.controller(15, 7, 127, 1);
         return t.build(1000, 91.125f, 64);
       }},
  };
  for (const Case& c : cases) ExpectRoundTrip(c.build(), c.name);
}

TEST(RoundTripTest, RawEventImages) {
  Song song = CompileSongTextUnchecked("length 100");
  struct Case {
    const char* name;
    std::vector<uint8_t> streams;  // decoded stream bytes
  };
  const Case cases[] = {
      {"no stream blocks at all", {}},
      {"note-on block with controller bits", {1, 0, 0x05, 0x21, 7, 0, 0, 60, 90}},
      {"block of type 2", {2, 0, 0, 0x42, 1, 2, 0, 0, 0, 0, 60, 61}},
      {"controller block of an unused type layout", {1, 0, 0x70, 0x53, 9, 0, 0, 200}},
  };
  for (const Case& c : cases) {
    // Stream bytes are delta-encoded in place before they enter the image, so each case lists them
    // decoded.
    std::vector<uint8_t> coded = c.streams;
    DeltaEncode(coded);
    // The first 12 bytes of the compiled song's event image are kept as they are. After them come
    // the coded length as four little-endian bytes, the coded streams and four 0xFF bytes. For the
    // empty case n is 0, so the length bytes are all zero.
    std::vector<uint8_t> events(song.events.begin(), song.events.begin() + 12);
    const uint32_t n = static_cast<uint32_t>(coded.size());
    for (int k = 0; k < 4; ++k) events.push_back(static_cast<uint8_t>(n >> (8 * k)));
    events.insert(events.end(), coded.begin(), coded.end());
    events.insert(events.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    Song raw = song;
    raw.events = events;
    ExpectRoundTrip(raw, c.name);
  }
}

// Every parameter word a kind may hold decodes to clauses that encode back to
// the same words.
TEST(RoundTripTest, ParameterWordsOfEveryKind) {
  InitOpcodeTable();
  // A fixed seed makes every run draw the same words, so a failure repeats.
  std::mt19937 random(12345);
  // Built by appending: GCC 12 warns falsely (-Wrestrict) about
  // `const char* + std::string` at -O3.
  auto pattern_name = [](int k) {
    std::string name;
    if (k < 3) name.append("p").append(std::to_string(k));
    return name;
  };
  for (int opcode = 0; opcode < kOpcodeCount; ++opcode) {
    const KindInfo& kind = OpcodeTable[opcode];
    // Kinds without a name or without parameter words are skipped.
    if (kind.name == nullptr || kind.param_words <= 0) continue;
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<uint16_t> words(kind.param_words);
      for (uint16_t& w : words) {
        // Half the trials use small values, where the named fields live.
        w = static_cast<uint16_t>(trial % 2 ? random() : random() % 0x1000);
      }
      // Encode sees only the clauses, so for the words to come back exactly, the clauses must
      // carry every bit, including bits no field uses.
      const auto clauses = songfmt::DecodeParams(opcode, kind.param_words, words, pattern_name);
      songfmt::ParamContext context;
      context.pattern_index = [&](const std::string& name) {
        for (int k = 0; k < 3; ++k)
          if (pattern_name(k) == name) return k;
        return -1;
      };
      std::vector<uint16_t> again;
      songfmt::ParamError error;
      ASSERT_TRUE(songfmt::EncodeParams(opcode, kind.param_words, clauses, context, &again, &error))
          << kind.name << songfmt::ClausesText(clauses) << ": " << error.message;
      ASSERT_EQ(again, words) << kind.name << songfmt::ClausesText(clauses);
    }
  }
}

}  // namespace
}  // namespace exm::test
