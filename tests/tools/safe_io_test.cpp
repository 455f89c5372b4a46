// Hostile inputs and awkward outputs, run as a user runs them: each case gives
// its exit code and message, and leaves on disk exactly what it should.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"
#include "tests/tools/two_channels.h"

namespace exm {
namespace {

using Result = test::ShellResult;

// Runs the program as a shell command inside the fixture's scratch folder and inspects the files
// it leaves there.
class SafeIoTest : public ::testing::Test, protected test::TempFolder {
 protected:
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  bool Exists(const std::string& name) const {
    struct stat info;
    return lstat(Path(name).c_str(), &info) == 0;
  }
  // Returns 0 for a missing name, so the S_ISREG and S_ISLNK checks fail on it rather than
  // erroring.
  mode_t Mode(const std::string& name) const {
    struct stat info;
    return lstat(Path(name).c_str(), &info) == 0 ? info.st_mode : 0;
  }
  // Runs a shell line in the scratch folder; "E" stands for the program.
  Result Run(const std::string& line) const {
    // The program path goes into E before the line runs in a subshell, so cases can chain or
    // background several commands that all use $E.
    return Shell(std::string("E=") + EXEMUSIC_BINARY + " && (" + line + ")");
  }
};

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

// The two-channel song with its arrangement: `extra` comes after it.
std::string Song(const std::string& top, const std::string& extra) {
  return top + "\n" + test::kTwoChannels + extra;
}

TEST_F(SafeIoTest, ReproductionsGiveErrorsAndLeaveTheDiskAsItShould) {
  Save("song.exms", test::kTwoChannels);
  // The error column 1042 is where the 257th "Mul(" begins: 17 characters of "root = MasterOut("
  // plus 256 · 4 characters of "Mul(".
  Save("deep.exms",
       "root = MasterOut(" + Repeat("Mul(", 20000) + "1" + Repeat(", 1)", 20000) + ", 1)\n");
  Save("parens.exms", "root = MasterOut(Formula(1, 1) expr=\"out = " + Repeat("(", 10000) + "in0" +
                          Repeat(")", 10000) + "\", 1)\n");
  Save("slow.exms", Song("", "tempo 1e-30\n"));
  Save("far.exms", Song("", "play 0 phrase at 1e30\n"));
  Save("nostep.exms", Song("", "pattern still step=0 { c4 }\nplay 0 still at 0\n"));
  Save("zero_midi.exms", Song("", "midi \"/dev/zero\"\n"));
  // A file named notes.tmp already exists, so writing to "notes" must neither clobber it nor be
  // blocked by it.
  Save("notes.tmp", "");
  mkdir(Path("folder").c_str(), 0755);
  // Compiles the baseline once; its bytes and the source text are snapshots that the "unchanged"
  // check compares against.
  ASSERT_EQ(Run("$E compile song.exms -o song.exm").code, 0);
  const std::string song_file = Load("song.exm");
  const std::string song_text = Load("song.exms");
  // Relative targets: each link resolves inside the scratch folder, so writing to the link reaches
  // the input itself.
  ASSERT_EQ(symlink("song.exms", Path("link.exms").c_str()), 0);
  ASSERT_EQ(symlink("song.exm", Path("link.wav").c_str()), 0);

  struct Case {
    const char* name;
    std::string line;
    int code;
    std::string message;  // a part of standard error ("" when it must be empty)
    std::function<void()> disk;
  };
  // Returns a check bound to one name, so each case names the output that must not have been
  // created.
  const auto absent = [this](const char* name) {
    return [this, name] { EXPECT_FALSE(Exists(name)) << name << " was written"; };
  };
  // Both inputs must be byte-for-byte intact, and song.exm must still be a regular file rather
  // than a link or something else put in its place.
  const auto unchanged = [&] {
    EXPECT_EQ(Load("song.exms"), song_text);
    EXPECT_EQ(Load("song.exm"), song_file);
    EXPECT_TRUE(S_ISREG(Mode("song.exm")));
  };
  const Case cases[] = {
      {"20000 nested nodes", "$E compile deep.exms -o deep.exm", 2,
       "deep.exms:1:1042: error: nodes are nested more than 256 deep", absent("deep.exm")},
      {"10000 nested parentheses", "$E compile parens.exms -o parens.exm", 2,
       "error: formula: the expression nests more than 256 levels deep", absent("parens.exm")},
      {"a MIDI file that never ends", "$E compile song.exms --midi /dev/zero -o zero.exm", 2,
       "cannot read MIDI file '/dev/zero': larger than 16 MiB", absent("zero.exm")},
      {"a MIDI line that never ends", "$E compile zero_midi.exms -o zero.exm", 2,
       "zero_midi.exms:27:6: error: cannot read MIDI file '/dev/zero': larger than 16 MiB",
       absent("zero.exm")},
      {"a song that never ends", "$E info /dev/zero", 2,
       "exemusic: cannot read /dev/zero: larger than 64 MiB", [] {}},
      {"a folder as MIDI file", "$E compile song.exms --midi folder -o folder.exm", 2,
       "cannot read MIDI file 'folder': Is a directory", absent("folder.exm")},
      {"a tempo near zero", "$E compile slow.exms -o slow.exm", 2,
       "slow.exms:25:8: error: pattern 'phrase' played at beat 0 has an event at beat 0.5, "
       "beyond block 16777215",
       absent("slow.exm")},
      {"a start far off", "$E compile far.exms -o far.exm", 2,
       "far.exms:27:8: error: pattern 'phrase' played at beat 1e+30 has an event at beat 1e+30",
       absent("far.exm")},
      {"steps of no length", "$E compile nostep.exms -o nostep.exm", 2,
       "nostep.exms:27:20: error: step=0: a pattern's steps must last more than 0 beats",
       absent("nostep.exm")},
      {"compile over its input", "$E compile song.exms -o song.exms", 2,
       "exemusic: the output song.exms is also the input; write to another file", unchanged},
      {"compile over its input through a link", "$E compile link.exms -o song.exms", 2,
       "the output song.exms is the input link.exms", unchanged},
      {"decompile over its input", "$E decompile song.exm -o song.exm", 2,
       "the output song.exm is also the input", unchanged},
      {"graph over its input", "$E graph song.exms -o song.exms", 2,
       "the output song.exms is also the input", unchanged},
      {"render over its input through a link", "$E render song.exm -o link.wav", 2,
       "the output link.wav is the input song.exm", unchanged},
      {"play over its input", "$E play song.exms -o song.exms --precalc 0", 2,
       "the output song.exms is also the input", unchanged},
      {"compile to a device", "$E compile song.exms -o /dev/null", 0, "",
       [] {
         // stat follows links; after the write, /dev/null must still be a character device and not
         // a regular file created in its place.
         struct stat info;
         ASSERT_EQ(stat("/dev/null", &info), 0);
         EXPECT_TRUE(S_ISCHR(info.st_mode));
       }},
      {"render to a device", "$E render song.exms -o /dev/null --frames 4410", 0, "",
       [] {
         struct stat info;
         ASSERT_EQ(stat("/dev/null", &info), 0);
         EXPECT_TRUE(S_ISCHR(info.st_mode));
       }},
      {"a file named like a temporary one", "$E compile song.exms -o notes", 0, "",
       [&] {
         EXPECT_TRUE(Exists("notes.tmp"));
         EXPECT_EQ(Load("notes"), song_file);
       }},
      {"render to standard output", "$E render song.exms -o - --frames 100", 0, "",
       [this] {
         // Standard output is captured into stdout.txt: a 44-byte header and 100 frames of 8 bytes
         // (two channels of 4 bytes), with no file named "-" created.
         const std::string out = Load("stdout.txt");
         ASSERT_EQ(out.size(), 44u + 8 * 100);
         EXPECT_EQ(out.substr(0, 4), "RIFF");
         EXPECT_FALSE(Exists("-"));
       }},
      {"compile to standard output", "$E compile song.exms -o -", 0, "",
       [&] {
         EXPECT_EQ(Load("stdout.txt"), song_file);
         EXPECT_FALSE(Exists("-"));
       }},
      {"export to standard output", "$E export -o -", 0, "",
       [this] {
         // Export takes no input file and writes a song that begins with the same "EXM1" magic as
         // a compiled one.
         EXPECT_EQ(Load("stdout.txt").substr(0, 4), "EXM1");
         EXPECT_FALSE(Exists("-"));
       }},
      {"a folder that does not exist", "$E compile song.exms -o missing/song.exm", 1,
       "exemusic: cannot write missing/song.exm: No such file or directory", [] {}},
  };
  // The cases run in order in the same folder, so whatever an earlier case left on disk is there
  // for the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.line);
    EXPECT_EQ(r.code, c.code) << r.err;
    // An empty expected message means standard error must be exactly empty, not merely free of
    // errors.
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    c.disk();
  }
}

// Writing through a link to an existing 0600 file must keep the link a link, keep the target's
// permissions and replace only its contents.
TEST_F(SafeIoTest, AReplacedOutputKeepsItsModeAndItsLink) {
  Save("song.exms", test::kTwoChannels);
  Save("private.exm", "old");
  ASSERT_EQ(chmod(Path("private.exm").c_str(), 0600), 0);
  ASSERT_EQ(symlink("private.exm", Path("link.exm").c_str()), 0);
  ASSERT_EQ(Run("$E compile song.exms -o link.exm").code, 0);
  EXPECT_TRUE(S_ISLNK(Mode("link.exm")));
  // The mask keeps only the permission bits and drops the file type bits from st_mode.
  EXPECT_EQ(Mode("private.exm") & 07777, 0600u);
  EXPECT_EQ(Load("private.exm").substr(0, 4), "EXM1");
}

TEST_F(SafeIoTest, TwoWritersAtOnceBothSucceedWithOneCompleteVersion) {
  Save("a.exms", Song("", ""));
  Save("b.exms", Song("", "play 0 phrase at 4\n"));
  ASSERT_EQ(Run("$E compile a.exms -o a.exm && $E compile b.exms -o b.exm").code, 0);
  const std::string a = Load("a.exm"), b = Load("b.exm");
  ASSERT_NE(a, b);
  // Both compiles write out.exm at once; each exit code goes to its own file because the shell's
  // own code only reflects `wait`.
  for (int round = 0; round < 20; ++round) {
    const Result r =
        Run("($E compile a.exms -o out.exm; echo $? >rc_a) & ($E compile b.exms -o out.exm; "
            "echo $? >rc_b) & wait");
    EXPECT_EQ(r.err, "") << "round " << round;
    EXPECT_EQ(Load("rc_a"), "0\n") << "round " << round;
    EXPECT_EQ(Load("rc_b"), "0\n") << "round " << round;
    const std::string out = Load("out.exm");
    // The result must be one whole version: an interleaving of the two writes would match neither.
    EXPECT_TRUE(out == a || out == b) << "round " << round;
  }
  // ls -a also lists names that begin with a dot, and grep -c prints 0 when no name contains
  // "tmp".
  const Result left = Run("ls -a | grep -c tmp");
  EXPECT_EQ(left.out, "0\n") << "no temporary file is left";
}

}  // namespace
}  // namespace exm
