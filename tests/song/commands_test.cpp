// The song commands as a user meets them: exit codes, messages, files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"
#include "tools/song_commands.h"

namespace exm {
namespace {

namespace fs = std::filesystem;

// The result of one command call: its exit code and all that it wrote to the output and error
// streams, kept as strings so that tests can compare exact text.
struct Outcome {
  int code;
  std::string out, err;
};

using Command = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

// The string_views point into `words`, which outlives the call, so they stay valid while the
// command runs. In-memory streams stand in for stdout and stderr, so each test sees exactly what
// the command printed.
Outcome run(Command command, std::vector<std::string> words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  const int code = command(args, out, err);
  return {code, out.str(), err.str()};
}

// TempFolder supplies Save, Load, Path and Dir, so each test reads and writes its files inside its
// own folder.
class CommandsTest : public testing::Test, protected test::TempFolder {};

TEST_F(CommandsTest, UsageErrorsExitTwoWithAPointerToHelp) {
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> args;
    const char* message;
  };
  // Each case must exit with code 2 and print nothing to standard output. The message must begin
  // the error text.
  const Case cases[] = {
      {"compile without arguments", CompileCommand, {}, "expected one song text to compile"},
      {"compile without -o", CompileCommand, {"a.exms"}, "missing -o SONG.exm"},
      {"compile with -o and no file",
       CompileCommand,
       {"a.exms", "-o"},
       "option --output needs a value"},
      {"unknown option", DecompileCommand, {"--fast", "a.exm"}, "unknown option '--fast'"},
      {"info of two files", InfoCommand, {"a.exm", "b.exm"}, "expected one song file"},
      {"graph without a file", GraphCommand, {}, "expected one song file"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure, because the loop otherwise reports every case at the same
    // line.
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.command, c.args);
    EXPECT_EQ(r.code, 2);
    // rfind(x, 0) == 0 is a starts-with test. The error must open with "exemusic: " and the
    // message, then go on to a line beginning "Try 'exemusic ". The rest of that pointer to help
    // is not checked.
    EXPECT_EQ(r.err.rfind(std::string("exemusic: ") + c.message + "\nTry 'exemusic ", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(CommandsTest, HelpOfEachCommand) {
  for (Command command :
       std::vector<Command>{CompileCommand, DecompileCommand, InfoCommand, GraphCommand}) {
    // Help is not an error: it exits with 0 and goes to standard output.
    const Outcome r = run(command, {"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: exemusic ", 0), 0u);
  }
}

TEST_F(CommandsTest, CompileDecompileInfoGraph) {
  // A minimal song: title, author, and channel 0 scaled by 0.5 into the master output.
  Save("song.exms", "title \"Tiny\"\nauthor \"Me\"\nroot = MasterOut(Mul(ch0, 0.5), 1)\n");
  Outcome r = run(CompileCommand, {Path("song.exms"), "-o", Path("song.exm")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The song file and nothing else next to it: no temporary file is left.
  std::vector<std::string> files;
  // The folder is listed after compiling, so any temporary file left behind by writing the output
  // would show up and fail the comparison.
  for (const auto& entry : fs::directory_iterator(Dir())) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"song.exm", "song.exms"}));

  r = run(DecompileCommand, {Path("song.exm"), "-o", Path("back.exms")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run(CompileCommand, {Path("back.exms"), "-o", Path("back.exm")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream a(Path("song.exm"), std::ios::binary), b(Path("back.exm"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}),
            std::string(std::istreambuf_iterator<char>(b), {}));

  r = run(InfoCommand, {Path("song.exm")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Whole lines with their exact padding are matched, so a change to the column widths of info
  // breaks these checks.
  EXPECT_NE(r.out.find("title:      Tiny\nauthor:     Me\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Mul                         1         0\n"), std::string::npos) << r.out;

  r = run(GraphCommand, {Path("song.exm")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("digraph song {", 0), 0u);
  EXPECT_NE(r.out.find("n3 -> n"), std::string::npos) << r.out;  // ch0 feeds the Mul
  // The other channels are left at their default and only summed: named, not drawn.
  EXPECT_NE(r.out.find("label=\"channels without instruments: 1-15\""), std::string::npos);
  EXPECT_EQ(r.out.find("n6 "), std::string::npos) << r.out;
}

TEST_F(CommandsTest, NothingIsWrittenOnErrors) {
  // Mul gets one input where two are needed. Column 18 is where "Mul" starts: "root = MasterOut("
  // takes 17 characters.
  Save("bad.exms", "root = MasterOut(Mul(ch0), 1)\n");
  Outcome r = run(CompileCommand, {Path("bad.exms"), "-o", Path("bad.exm")});
  // Bad song text exits with 2, like a usage error. A failure to write exits with 1, as checked
  // below.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, Path("bad.exms") + ":1:18: error: Mul takes 2 inputs, not 1\n");
  // A failed compile must not leave a partial or empty output file.
  EXPECT_FALSE(fs::exists(Path("bad.exm")));

  // Rejected by the engine's validation after compiling.
  Save("invalid.exms", "c = Controller(1) params=[0x0800]\n");
  // Column 5 is the start of "Controller" in "c = Controller". The error is reported in the text's
  // coordinates, even though validation runs on the compiled song.
  r = run(CompileCommand, {Path("invalid.exms"), "-o", Path("invalid.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind(Path("invalid.exms") + ":1:5: error: word ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(Path("invalid.exm")));

  // For a file that cannot be opened, the system's error text is appended.
  r = run(CompileCommand, {Path("missing.exms"), "-o", Path("x.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "exemusic: cannot read " + Path("missing.exms") + ": No such file or directory\n");
}

TEST_F(CommandsTest, UnreadableSongsAndUnwritableOutputs) {
  Save("text.exm", "not a song");
  Outcome r = run(DecompileCommand, {Path("text.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("exemusic: " + Path("text.exm") + ": not a compiled song file", 0), 0u)
      << r.err;

  // A directory given as the input fails at reading, not at parsing.
  r = run(CompileCommand, {Dir(), "-o", Path("dir.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "exemusic: cannot read " + Dir() + ": Is a directory\n");

  Save("ok.exms", "tempo 120\n");
  // The output's parent folders do not exist. This is a write failure, so the code is 1 rather
  // than 2.
  r = run(CompileCommand, {Path("ok.exms"), "-o", Path("no/such/dir/ok.exm")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "exemusic: cannot write " + Path("no/such/dir/ok.exm") +
                       ": No such file or directory\n");
}

TEST_F(CommandsTest, EmptyAndBinaryFilesAreNoSongs) {
  Save("song.exms", "title \"Tiny\"\nroot = MasterOut(Mul(ch0, 0.5), 1)\n");
  // A real compiled song, so that a truncated copy of it can be one of the rows.
  ASSERT_EQ(run(CompileCommand, {Path("song.exms"), "-o", Path("song.exm")}).code, 0);
  // The length is given explicitly because the bytes contain NULs, and a char-pointer constructor
  // would stop at the first one. R,I,F,F,0x24 fill bytes 0–4, so byte 5 is the first NUL, as the
  // rows expect.
  const std::string wav_start("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  struct Row {
    const char* name;
    std::string bytes;
    const char* info;     // what info prints after "exemusic: PATH"
    const char* compile;  // what compile prints after "exemusic: PATH"
  };
  // Info first tries the input as a compiled song and then as text, so its messages name both
  // failures. Compile only accepts text. Byte offsets count from 0: in `title "Caf\xE9"` the 0xE9
  // is byte 10. ED A0 80 would encode a UTF-16 surrogate, which UTF-8 forbids.
  const Row rows[] = {
      {"empty", "", " is empty: neither a song file nor a song text\n",
       " is empty: not a song text\n"},
      {"NULs", std::string(4 * 1024 * 1024, '\0'),
       ": not an exemusic song: no \"EXM1\" signature, and not a song text (byte 0 is a NUL)\n",
       ": not a song text (byte 0 is a NUL)\n"},
      {"a WAV", wav_start + std::string(1000, '\x7F'),
       ": not an exemusic song: no \"EXM1\" signature, and not a song text (byte 5 is a NUL)\n",
       ": not a song text (byte 5 is a NUL)\n"},
      {"an MP3 frame", "\xFF\xFB\x90\x64" + std::string(400, 'U'),
       ": not an exemusic song: no \"EXM1\" signature, and not a song text (byte 0 (0xFF) is "
       "not UTF-8)\n",
       ": not a song text (byte 0 (0xFF) is not UTF-8)\n"},
      {"Latin-1 in a title", "title \"Caf\xE9\"\n",
       ": not an exemusic song: no \"EXM1\" signature, and not a song text (byte 10 (0xE9) is "
       "not UTF-8)\n",
       ": not a song text (byte 10 (0xE9) is not UTF-8)\n"},
      {"a surrogate", "title \"\xED\xA0\x80\"\n",
       ": not an exemusic song: no \"EXM1\" signature, and not a song text (byte 7 (0xED) is "
       "not UTF-8)\n",
       ": not a song text (byte 7 (0xED) is not UTF-8)\n"},
      {"a song file cut short", Load("song.exm").substr(0, 30), ": byte offset 16: graph image of",
       ": not a song text (byte 5 is a NUL)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same input name is reused for each row. out.exm must never appear, so one row cannot
    // leave a file that a later row's check would see.
    Save("in", row.bytes);
    Outcome r = run(InfoCommand, {Path("in")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("exemusic: " + Path("in") + row.info, 0), 0u) << r.err;
    r = run(CompileCommand, {Path("in"), "-o", Path("out.exm")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "exemusic: " + Path("in") + row.compile);
    EXPECT_FALSE(fs::exists(Path("out.exm")));
  }
  // Texts that are UTF-8 in their first 4 KiB stay texts, their mistakes
  // reported where they are.
  Save("late.exms", "title \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\"\n" + std::string(5000, '\n') +
                        std::string(1, '\0'));
  // Such input is parsed as text, so the NUL is reported with a line and column, in the form a
  // text error takes.
  const Outcome late = run(InfoCommand, {Path("late.exms")});
  EXPECT_EQ(late.code, 2);
  EXPECT_EQ(late.err, Path("late.exms") + ":5002:1: error: unexpected character '\\x00'\n");
}

TEST_F(CommandsTest, ControlCharactersOfATitleAreShownEscaped) {
  struct Row {
    const char* name;
    const char* written;  // in the song text's escapes
    const char* shown;
  };
  // Escapes in the text produce raw bytes in the title. Info must print C0 controls, DEL and the
  // UTF-8 encoded C1 control (C2 9B) as \x escapes with uppercase hex, even when the source used
  // \t. Printable non-ASCII such as é, € and a no-break space passes through unchanged.
  const Row rows[] = {
      {"window title, bell, clear screen", R"(\x1b]0;pwned\x07\x1b[2JX)",
       R"(\x1B]0;pwned\x07\x1B[2JX)"},
      {"carriage return over the line", R"(ok\x0dfake)", R"(ok\x0Dfake)"},
      {"tab and delete", R"(a\tb\x7f)", R"(a\x09b\x7F)"},
      {"C1 control sequence introducer", R"(\xc2\x9b2J)", R"(\xC2\x9B2J)"},
      {"letters beyond ASCII stay", "Caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0",
       "Caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Title and author get the same text, so both printed fields are checked for escaping.
    Save("song.exms", std::string("title \"") + row.written + "\"\nauthor \"" + row.written +
                          "\"\nroot = MasterOut(Mul(ch0, 0.5), 1)\n");
    const Outcome r = run(InfoCommand, {Path("song.exms")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        r.out.find(std::string("title:      ") + row.shown + "\nauthor:     " + row.shown + "\n"),
        std::string::npos)
        << r.out;
  }
}

// Runs on both forms of the song, through both info and graph. Each command must detect the kind
// of input and parse it from the single read.
TEST_F(CommandsTest, ASongFromAPipeIsReadOnce) {
  // A pipe gives its bytes once; a second read would find it empty.
  Save("song.exms", "title \"Piped\"\nroot = MasterOut(Mul(ch0, 0.5), 1)\n");
  ASSERT_EQ(run(CompileCommand, {Path("song.exms"), "-o", Path("song.exm")}).code, 0);
  for (const std::string name : {"song.exm", "song.exms"}) {
    for (const auto& [command, shown] :
         {std::pair<Command, const char*>{InfoCommand, "Piped"}, {GraphCommand, "digraph"}}) {
      SCOPED_TRACE(name + " " + shown);
      int ends[2];
      // The whole song is written, and the write end closed, before the command runs, so the
      // reader gets all the bytes followed by end of file.
      ASSERT_EQ(pipe(ends), 0);
      const std::string bytes = Load(name);
      ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(ends[1]);
      // /dev/fd/N names the pipe's read end as a path, so the command opens it the same way it
      // opens a file.
      const Outcome r = run(command, {"/dev/fd/" + std::to_string(ends[0])});
      close(ends[0]);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace exm
