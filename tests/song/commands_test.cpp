// The song commands as a user meets them: exit codes, messages, files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"
#include "tools/song_commands.h"

namespace exm {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

using Command = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

Outcome run(Command command, std::vector<std::string> words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  const int code = command(args, out, err);
  return {code, out.str(), err.str()};
}

class CommandsTest : public testing::Test, protected test::TempFolder {};

TEST_F(CommandsTest, UsageErrorsExitTwoWithAPointerToHelp) {
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> args;
    const char* message;
  };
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
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.command, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind(std::string("exemusic: ") + c.message + "\nTry 'exemusic ", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(CommandsTest, HelpOfEachCommand) {
  for (Command command :
       std::vector<Command>{CompileCommand, DecompileCommand, InfoCommand, GraphCommand}) {
    const Outcome r = run(command, {"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: exemusic ", 0), 0u);
  }
}

TEST_F(CommandsTest, CompileDecompileInfoGraph) {
  Save("song.exms", "title \"Tiny\"\nauthor \"Me\"\nroot = MasterOut(Mul(ch0, 0.5), 1)\n");
  Outcome r = run(CompileCommand, {Path("song.exms"), "-o", Path("song.exm")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The song file and nothing else next to it: no temporary file is left.
  std::vector<std::string> files;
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
  Save("bad.exms", "root = MasterOut(Mul(ch0), 1)\n");
  Outcome r = run(CompileCommand, {Path("bad.exms"), "-o", Path("bad.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, Path("bad.exms") + ":1:18: error: Mul takes 2 inputs, not 1\n");
  EXPECT_FALSE(fs::exists(Path("bad.exm")));

  // Rejected by the engine's validation after compiling.
  Save("invalid.exms", "c = Controller(1) params=[0x0800]\n");
  r = run(CompileCommand, {Path("invalid.exms"), "-o", Path("invalid.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind(Path("invalid.exms") + ":1:5: error: word ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(Path("invalid.exm")));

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

  r = run(CompileCommand, {Dir(), "-o", Path("dir.exm")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "exemusic: cannot read " + Dir() + ": Is a directory\n");

  Save("ok.exms", "");
  r = run(CompileCommand, {Path("ok.exms"), "-o", Path("no/such/dir/ok.exm")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "exemusic: cannot write " + Path("no/such/dir/ok.exm") +
                       ": No such file or directory\n");
}

}  // namespace
}  // namespace exm
