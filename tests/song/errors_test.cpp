// Mistakes in song sources: each gets "FILE:LINE:COL: error: ..." and,
// where one helps, a hint; nothing is compiled.
#include <gtest/gtest.h>

#include "song_format/compiler.h"

namespace exm::songfmt {
namespace {

// One source mistake. The message is compared as a prefix after "song.exms:"; the hint, if given,
// only has to appear somewhere within the diagnostic's hint.
struct ErrorCase {
  const char* name;
  const char* source;
  const char* message;  // the first diagnostic, from its location on
  const char* hint;     // a part of its hint, or "" for none
};

// Only the first diagnostic of each source is checked. Columns point at the offending token: in "x
// = Mul(osc, 1)", 'osc' starts at column 9, and in "x = Oscilator(1)", the kind starts at column
// 5. Suggestions come from known names that are close in spelling, such as 'osd' for 'osc' or
// 'tempo' for 'temp'.
const ErrorCase kCases[] = {
    {"unknown kind", "x = Oscilator(1)", "1:5: error: unknown node kind 'Oscilator'", ""},
    {"misspelt kind gets a suggestion", "x = Envelop(0, 0, 1, 0, 1)",
     "1:5: error: unknown node kind 'Envelop'", "did you mean 'Envelope'?"},
    {"unknown label", "x = Mul(osc, 1)\nosd = Add(1, 2)", "1:9: error: unknown label 'osc'",
     "did you mean 'osd'?"},
    {"too few inputs", "x = Mul(1)", "1:5: error: Mul takes 2 inputs, not 1", ""},
    {"too many inputs", "x = Crossfade(1, 2, 3, 4)", "1:5: error: Crossfade takes 3 inputs, not 4",
     ""},
    {"more inputs than a node word holds",
     "x = Sum(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17)",
     "1:5: error: Sum takes 0 to 16 inputs, not 17", ""},
    {"root that is a channel's node", "channel 2 {\n  root = ChannelRoot(1, 1)\n}",
     "2:10: error: the root node cannot be a channel's own node", "MasterOut(mix, gain)"},
    {"duplicate label", "x = Mul(1, 1)\nx = Add(1, 1)", "2:5: error: label 'x' is defined twice",
     ""},
    {"unknown parameter", "x = Envelope(0, 0, 1, 0, 1) exponentail",
     "1:29: error: Envelope has no parameter 'exponentail'", "did you mean 'exponential'?"},
    {"parameter on a kind without any", "x = Mul(1, 1) fast", "1:15: error: Mul has no parameters",
     ""},
    {"polyphony out of range",
     "instrument i {\n  out = VoiceRoot(1, 1, 1)\n}\nchannel 0 {\n"
     "  m = VoiceManager(i, 0, 0, 0) poly=12\n}",
     "5:32: error: VoiceManager poly=12 is not one of: 64, 32, 16, 8", ""},
    {"key range of non-keys", "m = VoiceManager(1, 0, 0, 0) keys=c9..x",
     "1:30: error: key range c9..x is not two keys 0 to 255", ""},
    {"filter stages out of range", "f = Biquad(1, 1, 1, 1) stages=7",
     "1:24: error: Biquad stages=7 is out of range 0 to 6", ""},
    {"wave index out of range", "g = GmSample() wave=512",
     "1:16: error: GmSample wave=512 is out of range 0 to 511", ""},
    {"formant vowel", "f = FormantFilter(1, 1) vowel=y",
     "1:25: error: vowel= must be a, e, i, o or u", ""},
    {"formula immediate with low bits", "f = Formula(1, 1) expr=\"out = in0 * 0.3\"",
     "1:19: error: formula: 0.3 cannot be stored in a formula: its float32 has low bits set; the "
     "nearest storable values are 0.29999542 and 0.30000305",
     ""},
    {"formula unknown name", "f = Formula(1, 1) expr=\"out = in2\"",
     "1:19: error: formula: unknown name 'in2' in a formula", ""},
    {"control character quoted from a formula", "f = Formula(1, 1) expr=\"out = in0 \\x1b[2J\"",
     "1:19: error: formula: unexpected '\\x1B' after an expression\n", ""},
    {"step gate pattern character", "g = StepGate(0, 0, 0, 0) gate=\"x.o.\"",
     "1:26: error: step character 'o' is neither 'x' nor '.'", ""},
    {"unknown arpeggio pattern", "m = VoiceManager(1, 0, 0, 0) arp=up pattern=upp",
     "1:37: error: unknown arpeggio pattern 'upp'", "arpeggio NAME"},
    {"global node with a per-voice input",
     "instrument i {\n  osc = UnisonOscillator(0, 0, 0, 0, 0, 1)\n  out = VoiceRoot(osc, 1, 1)\n}\n"
     "x = Mul(i.osc, 1)",
     "5:9: error: global Mul cannot take the per-voice node 'osc' as input 0",
     "declare the consumer inside the instrument"},
    {"cycle from a voice back into the global graph",
     "instrument i {\n  out = VoiceRoot(fb, 1, 1)\n}\nfb = Mul(i.out, 0.5)",
     "4:10: error: global Mul cannot take the per-voice node 'out' as input 0; the cycle",
     "make the nodes of the cycle per-voice"},
    {"channel root outside a channel", "r = ChannelRoot(1, 1)",
     "1:5: error: ChannelRoot belongs in a channel block", ""},
    {"second channel root", "channel 3 {\n  ChannelRoot(1, 1)\n  ChannelRoot(1, 1)\n}",
     "3:3: error: channel 3 has a second ChannelRoot", ""},
    {"ChannelInstruments takes voice managers",
     "channel 1 {\n  ChannelRoot(ChannelInstruments(Mul(1, 1)), 1)\n}",
     "2:34: error: the inputs of ChannelInstruments must be VoiceManagers", ""},
    {"root without two inputs", "root = MasterOut(1)",
     "1:8: error: the root node needs two inputs and no parameters", "MasterOut(mix, gain)"},
    {"instrument without a VoiceRoot",
     "instrument i {\n  x = Mul(1, 1)\n}\nm = VoiceManager(i, 0, 0, 0)",
     "4:18: error: instrument 'i' has 0 VoiceRoot nodes", "topped by a VoiceRoot"},
    {"channel out of range", "channel 16 {\n}",
     "1:9: error: the channel 16 is out of range 0 to 15", ""},
    {"block length not a multiple of 16", "block 100",
     "1:7: error: block length 100 is not a multiple of 16", ""},
    {"unknown statement", "temp 120", "1:1: error: unknown statement 'temp'",
     "did you mean 'tempo'?"},
    {"unclosed string", "title \"Song", "1:7: error: string is not closed on its line", ""},
    {"number that is not one", "x = Mul(1.2.3, 1)", "1:9: error: '1.2.3' is not a number", ""},
    {"event beyond 24 bits", "tempo 1\npattern p { c4 }\nplay 0 p at 300000",
     "3:8: error: pattern 'p' played at beat 300000 has an event at beat 300000, beyond block "
     "16777215, the last an event can name",
     "24 bits"},
    {"start too far off to convert", "pattern p { c4 }\nplay 0 p at 1e30",
     "2:8: error: pattern 'p' played at beat 1e+30 has an event at beat 1e+30", "24 bits"},
    {"repeats too far off", "pattern p { c4 }\nplay 0 p at 0 times=1000000 every=1e30",
     "2:8: error: pattern 'p' played at beat 0 has an event at beat 1e+30", ""},
    {"steps of no length", "pattern p step=0 { c4 }\nplay 0 p at 0",
     "1:16: error: step=0: a pattern's steps must last more than 0 beats", "step=1/4"},
    {"beats beyond a double", "pattern p step=1e300/1e-300 { c4 }",
     "1:16: error: expected a number of beats for step", ""},
    {"semitones beyond a float", "x = Mul(1e300st, 1)", "1:9: error: '1e300st' is not a number",
     ""},
    {"pattern transposed out of range", "pattern p { c9 }\nplay 0 p at 0 transpose=12",
     "2:8: error: transposed key 132 of pattern 'p' is outside 0 to 127", ""},
    {"unknown pattern", "pattern bass { c2 }\nplay 0 bas at 0", "2:8: error: unknown pattern 'bas'",
     "did you mean 'bass'?"},
    {"pattern repeated past what a stream block holds",
     "pattern p { c4 d4 e4 f4 }\nplay 2 p at 0 times=48000",
     "2:8: error: pattern 'p' played at beat 0: channel 2 has more than 65535 note-ons; a stream "
     "block holds at most 65535",
     ""},
    {"controller steps past what a stream block holds",
     "pattern p step=1/64 { cc7=1 cc7=2 }\nplay 0 p at 0 times=40000",
     "2:8: error: pattern 'p' played at beat 0: channel 0 has more than 65535 events of controller "
     "7; a stream block holds at most 65535",
     ""},
    {"explicit streams without an explicit layout", "stream 0 on { 0:60:100 }",
     "1:1: error: stream blocks are given only in an explicit layout", "layout explicit"},
    {"explicit stream going back in time", "layout explicit\nstream 0 off { 5:60 4:60 }",
     "2:21: error: stream events go back in time", ""},
    {"arpeggio with too many steps",
     "arpeggio a { 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 }",
     "1:78: error: an arpeggio pattern has at most 32 steps", ""},
    {"attachment on a per-voice node",
     "instrument i {\n  s = Speech()\n  out = VoiceRoot(1, 1, 1)\n}\nattach i.s \"hi\"",
     "5:8: error: attachment of 'i.s': the node must be global", ""},
};

TEST(ErrorsTest, TableOfSourceMistakes) {
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CompileOptions options;
    options.file = "song.exms";
    // The file name set here is the one that FormatDiagnostic puts in front of the line and
    // column.
    const CompileResult result = CompileSongSource(c.source, options);
    ASSERT_FALSE(result.ok);
    ASSERT_FALSE(result.errors.empty());
    const std::string text = FormatDiagnostic(result.errors[0]);
    EXPECT_EQ(text.rfind(std::string("song.exms:") + c.message, 0), 0u) << text;
    // An empty hint string skips the hint check, because some mistakes come with no hint.
    if (*c.hint) {
      EXPECT_NE(result.errors[0].hint.find(c.hint), std::string::npos) << text;
    }
    // A failed compile must leave no partial graph behind.
    EXPECT_TRUE(result.song.graph.empty());
  }
}

// Concatenates `piece` `times` times; zero or a negative count gives an empty string.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

TEST(ErrorsTest, NestingStopsAtItsLimitWithAnErrorWhereItIsPassed) {
  struct Row {
    const char* name;
    std::string (*text)(int depth);
    const char* message;  // for 257 levels; 256 compile
  };
  const Row rows[] = {
      {"nodes in nodes",
       [](int depth) {
         // depth + 1 nested Muls, each "Mul(" taking 4 columns after the 4 of "x = ". At depth 257
         // the failing 258th Mul starts at column 5 + 4 × 257 = 1033, and at depth 256 all 257 are
         // accepted.
         return "x = " + Repeat("Mul(", depth + 1) + "1" + Repeat(", 1)", depth + 1) + "\n";
       },
       "1:1033: error: nodes are nested more than 256 deep"},
      {"parentheses",
       [](int depth) {
         // depth − 1 pairs of parentheses around in0. The formula errors point at column 19, where
         // expr= starts, not inside the string.
         return "x = Formula(1, 1) expr=\"out = " + Repeat("(", depth - 1) + "in0" +
                Repeat(")", depth - 1) + "\"\n";
       },
       "1:19: error: formula: the expression nests more than 256 levels deep"},
      {"arguments",
       [](int depth) {
         return "x = Formula(1, 1) expr=\"out = " + Repeat("abs(", depth - 1) + "in0" +
                Repeat(")", depth - 1) + "\"\n";
       },
       "1:19: error: formula: the expression nests more than 256 levels deep"},
      {"signs",
       [](int depth) {
         // Chained unary minus signs nest like parentheses and share the same limit.
         return "x = Formula(1, 1) expr=\"out = " + Repeat("- ", depth - 1) + "in0\"\n";
       },
       "1:19: error: formula: the expression nests more than 256 levels deep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CompileOptions options;
    options.file = "song.exms";
    // Exactly at the limit must compile, so the limit is not off by one.
    const CompileResult deepest = CompileSongSource(row.text(256), options);
    EXPECT_TRUE(deepest.ok) << FormatDiagnostics(deepest.errors);
    const CompileResult deeper = CompileSongSource(row.text(257), options);
    ASSERT_FALSE(deeper.ok);
    EXPECT_EQ(FormatDiagnostic(deeper.errors[0]).rfind(std::string("song.exms:") + row.message, 0),
              0u)
        << FormatDiagnostic(deeper.errors[0]);
    // Far beyond the limit: the same error, not a stack overflow.
    const CompileResult far = CompileSongSource(row.text(100000), options);
    ASSERT_FALSE(far.ok);
    // The message at 100000 levels is the same as at 257, so parsing stops at the limit instead of
    // recursing further.
    EXPECT_EQ(far.errors[0].message, deeper.errors[0].message);
  }
}

TEST(ErrorsTest, NodeAreaBeyondTheWordIndexRange) {
  // The default frame (84 words) and 4000 nodes of 17 words need more word
  // indices than 16 bits hold.
  std::string text;
  // 84 frame words plus 4000 × 17 node words is 68084, more than the 65535 that a 16-bit word
  // index reaches.
  for (int k = 0; k < 4000; ++k) text += "Sum(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)\n";
  const CompileResult result = CompileSongSource(text, {});
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(result.errors[0].message,
            "the node area needs 68084 words; word indices stop at 65535");
}

TEST(ErrorsTest, ByteOrderMarkAndCarriageReturnsAreNoMistakes) {
  // A UTF-8 byte order mark at the start and CRLF line ends are accepted; the CR does not become
  // part of the tempo value.
  const CompileResult result = CompileSongSource("\xEF\xBB\xBFtitle \"x\"\r\ntempo 99\r\n", {});
  ASSERT_TRUE(result.ok) << FormatDiagnostics(result.errors);
  EXPECT_EQ(result.song.tempo(), 99.0f);
}

TEST(ErrorsTest, SeveralMistakesAreAllReported) {
  // Compiling goes on after each error, so three bad lines give three errors in line order.
  const CompileResult result = CompileSongSource("a = Nope(1)\nb = Zap(2)\ntemp 3\n", {});
  ASSERT_EQ(result.errors.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(result.errors[k].loc.line, k + 1);
}

TEST(ErrorsTest, ManyMistakesStopAtTwentyAndTheRestAreCounted) {
  struct Row {
    const char* name;
    std::string text;
    const char* last;  // the message after the first 20
  };
  // Twenty errors are kept and the rest are folded into one summary. For example, 100000 bad bytes
  // give 100000 − 20 = 99980 more, and 4 MiB of NULs give 4194304 − 20 = 4194284 more. At exactly
  // 20 errors no summary is added.
  const Row rows[] = {
      {"one bad byte after another", std::string(100000, '$'), "... and 99980 more errors"},
      {"NULs", std::string(4 * 1024 * 1024, '\0'), "... and 4194284 more errors"},
      {"one bad statement per line", Repeat("temp 3\n", 25), "... and 5 more errors"},
      {"twenty are all shown", Repeat("temp 3\n", 20), "unknown statement 'temp'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CompileOptions options;
    options.file = "song.exms";
    const CompileResult result = CompileSongSource(row.text, options);
    ASSERT_FALSE(result.ok);
    // A row whose last message starts with "..." expects the summary as the 21st entry.
    const bool counted = std::string_view(row.last).starts_with("...");
    ASSERT_EQ(result.errors.size(), counted ? 21u : 20u);
    EXPECT_EQ(result.errors.back().message, row.last);
    if (counted) {
      // The summary has no location, so only the file name comes before "error:".
      EXPECT_EQ(FormatDiagnostic(result.errors.back()),
                std::string("song.exms: error: ") + row.last + "\n");
    }
  }
}

TEST(ErrorsTest, ValidationMessagesPointAtTheNode) {
  // The engine's own limits are checked after compiling; a raw parameter word
  // that breaks one is reported at the node's line.
  CompileOptions options;
  options.file = "song.exms";
  const CompileResult result =
      CompileSongSource("x = Add(1, 1)\n\ny = Controller(1) params=[0x0800]\n", options);
  // The compile itself succeeds. The limit is found only by the separate ValidateCompiled step,
  // which returns the diagnostic if there is one.
  ASSERT_TRUE(result.ok);
  const auto invalid = ValidateCompiled(result, options);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->loc.line, 3);
  EXPECT_NE(FormatDiagnostic(*invalid).find("song.exms:3:5: error: word"), std::string::npos)
      << FormatDiagnostic(*invalid);
}

}  // namespace
}  // namespace exm::songfmt
