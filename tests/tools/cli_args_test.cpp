// Argument parsing of the exemusic commands: accepted forms and usage errors.
#include "tools/cli_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace exm {
namespace {

using Parser = std::function<std::optional<std::string>(std::span<const std::string_view>)>;

// Each factory wraps one parser with a fresh args struct and keeps only the optional error
// message, so parsers of different commands fit one table.
Parser Play() {
  return [](auto args) {
    PlayArgs a;
    return ParsePlayArgs(args, &a);
  };
}
Parser Render() {
  return [](auto args) {
    RenderArgs a;
    return ParseRenderArgs(args, &a);
  };
}
Parser Probe() {
  return [](auto args) {
    ProbeArgs a;
    return ParseProbeArgs(args, &a);
  };
}
Parser Export() {
  return [](auto args) {
    ExportArgs a;
    return ParseExportArgs(args, &a);
  };
}

Parser Compile() {
  return [](auto args) {
    CompileArgs a;
    return ParseCompileArgs(args, &a);
  };
}
Parser SongFile(bool takes_output) {
  return [takes_output](auto args) {
    SongFileArgs a;
    return ParseSongFileArgs(args, takes_output, &a);
  };
}

TEST(CliArgsTest, UsageErrors) {
  struct Row {
    const char* name;
    Parser parse;
    std::vector<std::string_view> args;
    const char* error;  // "" for accepted
  };
  // Frame counts run from 0 to 2147483647, the int32 maximum, so 2147483648 fails the same way as
  // a negative or suffixed count. --help is accepted without an output, and -- makes a following
  // "--odd.exm" the song. Precalc takes whole milliseconds from 0 to 3600000 and is refused with
  // --watch or a range.
  const Row rows[] = {
      {"render minimal", Render(), {"-o", "x.wav"}, ""},
      {"render full", Render(), {"s.exm", "--output=x.wav", "--frames", "0", "--stats"}, ""},
      {"render help wins", Render(), {"--help"}, ""},
      {"render without output", Render(), {"s.exm"}, "render needs an output file: -o OUT.wav"},
      {"render output without value", Render(), {"-o"}, "option --output needs a value"},
      {"render two songs", Render(), {"a.exm", "b.exm", "-o", "x"}, "unexpected argument 'b.exm'"},
      {"render unknown option", Render(), {"-o", "x", "--fast"}, "unknown option '--fast'"},
      {"render negative frames",
       Render(),
       {"-o", "x", "--frames", "-5"},
       "--frames needs a frame count from 0 to 2147483647, got '-5'"},
      {"render frames with junk",
       Render(),
       {"-o", "x", "--frames=12k"},
       "--frames needs a frame count from 0 to 2147483647, got '12k'"},
      {"render frames too large",
       Render(),
       {"-o", "x", "--frames", "2147483648"},
       "--frames needs a frame count from 0 to 2147483647, got '2147483648'"},
      {"render option twice",
       Render(),
       {"-o", "x", "--output", "y"},
       "option --output given twice"},
      {"render flag with value",
       Render(),
       {"-o", "x", "--stats=1"},
       "option --stats takes no value"},
      {"render dash-dash ends options", Render(), {"-o", "x", "--", "--odd.exm"}, ""},
      {"render speech", Render(), {"-o", "x", "--speech", "espeak:de"}, ""},
      {"probe speech", Probe(), {"--word", "1", "--speech=none"}, ""},
      {"play empty speech", Play(), {"--speech="}, "--speech needs flite, espeak or none"},
      {"probe minimal", Probe(), {"--word", "12"}, ""},
      {"probe full",
       Probe(),
       {"s.exm", "--word=0", "--frames", "5", "--field", "aux", "--hex"},
       ""},
      {"probe without word", Probe(), {"s.exm"}, "probe needs a word index: --word W"},
      {"probe bad word", Probe(), {"--word", "x1"}, "--word needs a word index, got 'x1'"},
      {"probe bad field",
       Probe(),
       {"--word", "1", "--field", "state"},
       "--field needs 'out' or 'aux', got 'state'"},
      {"play nothing", Play(), {}, ""},
      {"play song and options", Play(), {"s.exm", "-o", "y.wav", "--precalc", "0"}, ""},
      {"play bad precalc",
       Play(),
       {"--precalc", "1.5"},
       "--precalc needs milliseconds from 0 to 3600000, got '1.5'"},
      {"play empty output", Play(), {"-o", ""}, "--output needs a file name"},
      {"play watch writes the last version", Play(), {"s.exms", "--watch", "-o", "y.wav"}, ""},
      {"play precalc with watch",
       Play(),
       {"s.exms", "--watch", "--precalc", "0"},
       "--precalc is for playing the whole song; with --from, --to, --solo, --mute or --watch, "
       "play starts as soon as the render is ahead"},
      {"play precalc with a range",
       Play(),
       {"s.exm", "--from", "1", "--precalc", "500"},
       "--precalc is for playing the whole song; with --from, --to, --solo, --mute or --watch, "
       "play starts as soon as the render is ahead"},
      {"export", Export(), {"-o", "s.exm"}, ""},
      {"export without output", Export(), {}, "export needs an output file: -o SONG.exm"},
      {"export takes no song", Export(), {"a.exm", "-o", "s.exm"}, "unexpected argument 'a.exm'"},
      {"compile", Compile(), {"a.exms", "--midi", "x.mid", "--midi=y.mid", "-o", "a.exm"}, ""},
      {"compile without song", Compile(), {"-o", "a.exm"}, "expected one song text to compile"},
      {"compile without output", Compile(), {"a.exms"}, "missing -o SONG.exm"},
      {"compile output twice",
       Compile(),
       {"a.exms", "-o", "a", "-o", "b"},
       "option --output given twice"},
      {"compile empty midi",
       Compile(),
       {"a.exms", "-o", "a", "--midi="},
       "--midi needs a file name"},
      {"decompile to standard output", SongFile(true), {"a.exm"}, ""},
      {"decompile two songs", SongFile(true), {"a.exm", "b.exm"}, "expected one song file"},
      {"info takes no output", SongFile(false), {"a.exm", "-o", "x"}, "unknown option '-o'"},
  };
  for (const Row& row : rows) {
    const auto error = row.parse(row.args);
    // An accepted parse returns nullopt, which value_or turns into "" to match the row.
    EXPECT_EQ(error.value_or(""), row.error) << row.name;
  }
}

TEST(CliArgsTest, ParsedValuesReachTheCommands) {
  RenderArgs render;
  // Options come before and after the song in mixed order, using both the --name=value and the
  // separate-value forms.
  const std::string_view render_args[] = {"--frames=441", "song.exm", "-o",
                                          "out.wav",      "--speech", "flite:awb"};
  // An empty optional means the arguments parsed with no usage error.
  ASSERT_FALSE(ParseRenderArgs(render_args, &render));
  EXPECT_EQ(render.speech, "flite:awb");
  EXPECT_EQ(render.song_path, "song.exm");
  EXPECT_EQ(render.output_path, "out.wav");
  EXPECT_EQ(render.frames, 441);
  // Flags left out stay false.
  EXPECT_FALSE(render.stats);

  ProbeArgs probe;
  // 4294967295 is 2^32 - 1, the largest 32-bit word index, and it must be accepted exactly.
  const std::string_view probe_args[] = {"--word", "4294967295", "--field=aux", "--hex"};
  ASSERT_FALSE(ParseProbeArgs(probe_args, &probe));
  // Options that were not given stay nullopt rather than taking a default.
  EXPECT_EQ(probe.song_path, std::nullopt);
  EXPECT_EQ(probe.word, 4294967295u);
  EXPECT_EQ(probe.frames, std::nullopt);
  EXPECT_EQ(probe.field, ProbeField::kAux);
  EXPECT_TRUE(probe.hex);

  CompileArgs compile;
  const std::string_view compile_args[] = {"--midi",       "b.mid", "s.exms",
                                           "--midi=a.mid", "-o",    "s.exm"};
  ASSERT_FALSE(ParseCompileArgs(compile_args, &compile));
  EXPECT_EQ(compile.source_path, "s.exms");
  EXPECT_EQ(compile.output_path, "s.exm");
  // --midi may repeat, in either form, and the paths keep their command-line order.
  EXPECT_EQ(compile.midi_paths, (std::vector<std::string>{"b.mid", "a.mid"}));

  SongFileArgs song_file;
  const std::string_view song_file_args[] = {"s.exm"};
  ASSERT_FALSE(ParseSongFileArgs(song_file_args, true, &song_file));
  EXPECT_EQ(song_file.song_path, "s.exm");
  // With an output allowed but not given, the output path is "-", standard output.
  EXPECT_EQ(song_file.output_path, "-");

  PlayArgs play;
  // With no arguments, play writes exemusic.wav and precomputes 10000 ms, that is ten seconds.
  ASSERT_FALSE(ParsePlayArgs({}, &play));
  EXPECT_EQ(play.output_path, "exemusic.wav");
  EXPECT_EQ(play.precalc_ms, 10000);
  EXPECT_EQ(play.song_path, std::nullopt);
  EXPECT_EQ(play.speech, std::nullopt);
}

}  // namespace
}  // namespace exm
