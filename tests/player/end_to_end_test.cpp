// The exemusic binary as a user runs it: exit codes and messages, the files it
// writes, and the bytes the audio device really plays (SDL's disk driver).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "engine/song_file.h"
#include "song/embedded_song.h"
#include "tests/engine/test_song.h"
#include "tests/support/temp_folder.h"

namespace exm {
namespace {

using Result = test::ShellResult;

// Fixture that writes short.exm into a scratch folder before each test and keeps the graph words
// of two of its nodes, so tests can run the binary on a real song and probe known nodes.
class EndToEndTest : public ::testing::Test, protected test::TempFolder {
 protected:
  // Frames of the short song the tests play: enough to hear, quick to render.
  static constexpr int32_t kShortFrames = 2 * 44100;

  // A two-lane ramp (every frame differs, so a shifted or dropped block shows)
  // and a word that never gets a node.
  void SetUp() override {
    test::TestSong t;
    test::Ref ramp = t.forward();
    // The ramp is taken by reference before it is defined, so the Add can read its own output:
    // each frame adds the stereo step to the previous frame's value.
    t.define(ramp, op::kAdd, {ramp, t.stereo(1.0f / 1024, -1.0f / 4096)});
    t.master(ramp);
    // Nothing reads this node, so probing its word has no values to show; the probe test expects
    // "none" for it.
    test::Ref unused = t.node(op::kAdd, {t.constant(1), t.constant(2)}, {}, false);
    const std::vector<uint8_t> bytes = WriteSongFile(t.build(kShortFrames));
    // The words are read from the builder after build(), once the graph layout is fixed.
    ramp_word_ = t.word(ramp);
    unused_word_ = t.word(unused);
    Save("short.exm", std::string(bytes.begin(), bytes.end()));
  }
  // True when the name opens for reading in the scratch folder; tests use it to show that a failed
  // or interrupted run left no output behind.
  bool Exists(const std::string& name) const { return std::ifstream(Path(name)).good(); }

  // Runs exemusic in the scratch folder with `env` prepended and no input.
  Result Run(const std::string& args, const std::string& env = "") const {
    // With an empty env the command starts with a space, which the shell ignores.
    return Shell(env + " " + EXEMUSIC_BINARY + " " + args);
  }

  // First graph word of the ramp's Add node; the error rows expect the node to span this word and
  // the next two.
  uint16_t ramp_word_ = 0;
  uint16_t unused_word_ = 0;
};

// rfind(text, 0) == 0 is a starts-with check; each command must appear in the help text on its own
// line, indented by two spaces and followed by a space.
TEST_F(EndToEndTest, VersionAndHelp) {
  EXPECT_EQ(Run("--version").out, "exemusic 0.1.0\n");
  const Result help = Run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"play", "render", "probe", "export"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  const Result render_help = Run("render --help");
  EXPECT_EQ(render_help.code, 0);
  EXPECT_EQ(render_help.out.rfind("Usage: exemusic render", 0), 0u) << render_help.out;
  EXPECT_EQ(Run("help probe").out.rfind("Usage: exemusic probe", 0), 0u);
}

// Usage and input errors exit with 2, and failures to write an output exit with 1.
TEST_F(EndToEndTest, ErrorsExitWithTheirCodeAndOneClearMessage) {
  Save("bad.exm", "EXM1 but not a song");  // a song file by its start, so not read as text
  Save("empty.exm", "");
  Save("zeros.wav", std::string(4096, '\0'));
  // One word past the start of the ramp's three-word Add node, so it lies inside the node rather
  // than at its first word.
  const std::string inside = std::to_string(ramp_word_ + 1);
  struct Row {
    const char* name;
    std::string args;
    int code;
    std::string message;  // the first line of stderr starts with it
  };
  const Row rows[] = {
      {"unknown command", "frobnicate", 2, "exemusic: unknown command 'frobnicate'"},
      {"unknown global option", "--loud", 2, "exemusic: unknown option '--loud'"},
      {"render without output", "render short.exm", 2,
       "exemusic: render needs an output file: -o OUT.wav"},
      {"unreadable song", "render missing.exm -o out.wav", 2,
       "exemusic: cannot read missing.exm: No such file or directory"},
      {"invalid song", "render bad.exm -o out.wav", 2, "exemusic: bad.exm: "},
      {"play invalid song", "play bad.exm", 2, "exemusic: bad.exm: "},
      {"more frames than the song", "render short.exm -o out.wav --frames 88201", 2,
       "exemusic: --frames 88201 is more than the song's 88200 frames"},
      {"probe word outside the graph", "probe short.exm --word 4000000000", 2,
       "exemusic: --word 4000000000 is outside the song's graph words 0.."},
      {"probe word inside a node", "probe short.exm --word " + inside, 2,
       "exemusic: --word " + inside + " lies inside the Add node of words " +
           std::to_string(ramp_word_) + ".." + std::to_string(ramp_word_ + 2) +
           "; probe its first word, " + std::to_string(ramp_word_) + "\n"},
      {"empty song", "render empty.exm -o out.wav", 2,
       "exemusic: empty.exm is empty: neither a song file nor a song text\n"},
      {"binary song", "play zeros.wav -o out.wav", 2,
       "exemusic: zeros.wav: not an exemusic song: no \"EXM1\" signature, and not a song text "
       "(byte 0 is a NUL)\n"},
      {"render to a missing folder", "render short.exm --frames 10 -o no/out.wav", 1,
       "exemusic: cannot write no/out.wav: No such file or directory"},
      {"export to a missing folder", "export -o no/song.exm", 1,
       "exemusic: cannot write no/song.exm: No such file or directory"},
  };
  // Every row must fail before any output exists, so out.wav is never left behind, not even by the
  // rows that name it.
  for (const Row& row : rows) {
    const Result r = Run(row.args);
    EXPECT_EQ(r.code, row.code) << row.name;
    EXPECT_EQ(r.err.rfind(row.message, 0), 0u) << row.name << ": " << r.err;
    EXPECT_FALSE(Exists("out.wav")) << row.name;
  }
}

// The WAV has a 44-byte header and 8 bytes per frame: 100 frames give 44 + 800 bytes, and the
// whole song gives 44 + 8 * 88200 = 705644 bytes.
TEST_F(EndToEndTest, RenderWritesTheRequestedFrames) {
  struct Row {
    const char* name;
    std::string frames;
    size_t bytes;
  };
  const Row rows[] = {
      {"no frames", "--frames 0", 44},
      {"part of a block", "--frames 100", 44 + 800},
      {"whole song", "", 44 + 8 * size_t{kShortFrames}},
  };
  for (const Row& row : rows) {
    const Result r = Run("render short.exm -o out.wav " + row.frames);
    EXPECT_EQ(r.code, 0) << row.name << ": " << r.err;
    EXPECT_EQ(Load("out.wav").size(), row.bytes) << row.name;
  }
  // The last row rendered the whole song, so out.wav now holds every frame.
  const std::string whole = Load("out.wav");
  ASSERT_EQ(Run("render short.exm -o part.wav --frames 1000 --stats").code, 0);
  // 1000 frames make 8000 data bytes, which must equal the first 8000 bytes of the full render.
  EXPECT_EQ(Load("part.wav").substr(44), whole.substr(44, 8000)) << "a prefix renders the same";
  // --stats prints a frame count, which here must show 10.
  EXPECT_NE(Run("render short.exm -o part.wav --frames 10 --stats").out.find("frames: 10\n"),
            std::string::npos);
}

// SDL's disk driver writes whatever the device plays to played.raw, so the test can compare the
// audio that was played with the WAV file.
TEST_F(EndToEndTest, PlayedBytesAreTheWavData) {
  // The precalc wait lets the render finish first, so nothing is played
  // unrendered; it is generous so that a busy machine still makes it.
  const Result r = Run("play short.exm --precalc 3000 -o played.wav",
                       "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=played.raw SDL_DISKAUDIODELAY=1");
  ASSERT_EQ(r.code, 0) << r.err;
  // SDL may print its own notice, but exemusic must print no message of its own.
  EXPECT_EQ(r.err.find("exemusic:"), std::string::npos) << r.err;  // SDL's own notice only
  EXPECT_EQ(r.out.rfind("exemusic 0.1 - executable music\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  const std::string wav = Load("played.wav");
  // The saved file holds the whole song even though the play command was given no --frames.
  ASSERT_EQ(wav.size(), 44 + 8 * size_t{kShortFrames});
  ASSERT_EQ(Run("render short.exm -o rendered.wav").code, 0);
  EXPECT_TRUE(Load("rendered.wav") == wav) << "play and render write the same file";

  // The device plays silence while paused and after the end; in between it
  // must play exactly the file's data.
  const std::string data = wav.substr(44);
  // Playback can start with silence, so the two streams are aligned on their first nonzero byte;
  // for example, data nonzero at byte 8 and played nonzero at byte 4104 give a start of 4096.
  const size_t data_first = data.find_first_not_of('\0');
  ASSERT_NE(data_first, std::string::npos) << "the short song must not be silent";
  const std::string played = Load("played.raw");
  const size_t played_first = played.find_first_not_of('\0');
  ASSERT_NE(played_first, std::string::npos);
  ASSERT_GE(played_first, data_first);
  const size_t start = played_first - data_first;
  ASSERT_GE(played.size(), start + data.size());
  EXPECT_TRUE(played.compare(start, data.size(), data) == 0);
  // The data must begin on a whole frame of 8 bytes, so no sample is split or shifted.
  EXPECT_EQ(start % 8, 0u);
  // After the song's data the device may play only zero bytes.
  EXPECT_EQ(played.find_first_not_of('\0', start + data.size()), std::string::npos);
}

// wc -c prints the number of bytes it receives; for 100 frames that is 844 followed by a newline.
TEST_F(EndToEndTest, SongsFromPipesAndOutputsToStandardOutputByName) {
  // Read once from a pipe; written in place through /dev/stdout and /dev/fd/1,
  // as WAV when the name has no extension, even into a regular file.
  const std::string wav_bytes = std::to_string(44 + 8 * 100) + "\n";
  // /dev/stdin is a pipe here, which can be read only once.
  Result r = Shell("cat short.exm | " + std::string(EXEMUSIC_BINARY) +
                   " render /dev/stdin --frames 100 -o /dev/stdout | wc -c");
  EXPECT_EQ(r.out, wav_bytes) << r.err;
  r = Run("render short.exm --frames 100 -o /dev/fd/1 | wc -c");
  EXPECT_EQ(r.out, wav_bytes) << r.err;
  // The shell makes standard output the regular file out.wav; the WAV is still written through
  // /dev/stdout, and its RIFF header shows the format.
  r = Run("render short.exm --frames 100 -o /dev/stdout > out.wav");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Load("out.wav").size(), 44 + 8 * 100u);
  EXPECT_EQ(Load("out.wav").substr(0, 4), "RIFF");
  r = Shell("cat short.exm | " + std::string(EXEMUSIC_BINARY) + " info /dev/stdin");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("length:"), std::string::npos) << r.out;
}

// The song text's title and author hold raw ESC, BEL and CR bytes.
TEST_F(EndToEndTest, TheBannerShowsControlCharactersOfTheSongEscaped) {
  Save("evil.exms", R"(title "\x1b]0;pwned\x07\x1b[2JX")"
                    "\n"
                    R"(author "a\x0db")"
                    "\n");
  // An audio driver that cannot open lets play run to the end without a device while still
  // printing the banner.
  const Result r = Run("play evil.exms -o out.wav", "SDL_AUDIODRIVER=no-such-driver");
  EXPECT_EQ(r.code, 0) << r.err;
  // Each control byte must appear as a backslash, x and two uppercase hex digits.
  EXPECT_NE(r.out.find("Song   : \\x1B]0;pwned\\x07\\x1B[2JX\nAuthor : a\\x0Db\n"),
            std::string::npos)
      << r.out;
  // No raw ESC, BEL or CR may reach standard output.
  EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos);
}

TEST_F(EndToEndTest, WithoutAnAudioDevicePlayStillWritesTheFile) {
  const Result r = Run("play short.exm -o out.wav", "SDL_AUDIODRIVER=no-such-driver");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.rfind("exemusic: no audio device (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("); rendering without playback\n"), std::string::npos) << r.err;
  // The warning about the missing device is the only line on standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Load("out.wav").size(), 44 + 8 * size_t{kShortFrames});
}

// Runs `exemusic play` on a terminal (a pseudo-terminal), with SDL's dummy
// driver playing at real-time pace, and sends `keys` once the banner is out.
struct TerminalRun {
  // Every byte the program wrote to the pseudo-terminal, read until the program ended or the wait
  // ran out.
  std::string output;
  // True when the terminal was out of canonical mode with echo off, checked after the banner
  // appeared.
  bool raw_while_playing = false;
  bool restored_after = false;
  // Status from waitpid; it stays -1 when forkpty fails.
  int status = -1;
};

// The child runs in dir with standard input, output and error on the pseudo-terminal; the parent
// reads the terminal through fd.
TerminalRun PlayOnTerminal(const std::string& dir, const std::string& song, const char* keys) {
  TerminalRun run;
  int fd = -1;
  const pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // Exit codes 126 and 127 mark a failed chdir and a failed exec, so such a failure still ends
    // the child.
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    execl(EXEMUSIC_BINARY, "exemusic", "play", song.c_str(), "--precalc", "100", nullptr);
    _exit(127);
  }
  // When forkpty fails, the returned run holds no output and both flags stay false.
  if (pid < 0) return run;
  // Polls in steps of 50 ms until done() holds or about 20 s of steps have passed; a read of zero
  // or less ends it early.
  auto read_until = [&](auto done) {
    for (int waited = 0; waited < 20000 && !done(); waited += 50) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;  // the program has ended (EIO)
      run.output.append(chunk, static_cast<size_t>(n));
    }
  };
  // The terminal counts as in normal mode only when both canonical input and echo are on.
  auto canonical_echo = [&] {
    struct termios mode;
    tcgetattr(fd, &mode);
    return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
  };
  // Keys are sent only after the banner is out, so the program has already set up the terminal.
  read_until([&] { return run.output.find("PlayPos: ") != std::string::npos; });
  run.raw_while_playing = !canonical_echo();
  if (write(fd, keys, std::strlen(keys)) < 0) return run;
  // A predicate that never holds makes the loop read until the program closes the terminal or the
  // wait runs out.
  read_until([] { return false; });
  // The mode is checked after the child has exited, so it shows what the program left behind.
  waitpid(pid, &run.status, 0);
  // The parent still holds the terminal open, so its attributes can be read after the child is
  // gone.
  run.restored_after = canonical_echo();
  close(fd);
  return run;
}

// A one-minute song is still playing when the key arrives.
TEST_F(EndToEndTest, EscapeOnTheTerminalEndsTheBarAndTheTerminalIsRestored) {
  test::TestSong t;
  t.master(t.constant(0.25f));
  const std::vector<uint8_t> bytes = WriteSongFile(t.build(60 * 44100));
  Save("minute.exm", std::string(bytes.begin(), bytes.end()));

  const TerminalRun escape = PlayOnTerminal(Dir(), "minute.exm", "\x1b");
  EXPECT_TRUE(escape.raw_while_playing);
  EXPECT_TRUE(escape.restored_after);
  ASSERT_TRUE(WIFEXITED(escape.status));
  EXPECT_EQ(WEXITSTATUS(escape.status), 0);
  // Escape ends the progress bar with a line end after "PlayPos: ".
  EXPECT_TRUE(escape.output.ends_with("PlayPos: \r\n")) << escape.output;
  // The file stopped by Escape is still written with all 60 * 44100 frames.
  EXPECT_EQ(Load("exemusic.wav").size(), 44 + 8 * size_t{60 * 44100});

  // The file is removed so that its absence after Ctrl-C means that run wrote nothing.
  std::remove(Path("exemusic.wav").c_str());
  const TerminalRun interrupt = PlayOnTerminal(Dir(), "minute.exm", "\x03");  // Ctrl-C
  EXPECT_TRUE(interrupt.raw_while_playing);
  EXPECT_TRUE(interrupt.restored_after);
  // Ctrl-C must end the program by SIGINT even while the terminal is in raw mode, and the terminal
  // is still restored.
  ASSERT_TRUE(WIFSIGNALED(interrupt.status));
  EXPECT_EQ(WTERMSIG(interrupt.status), SIGINT);
  EXPECT_FALSE(Exists("exemusic.wav"));
}

// The decimal and hex probe runs must match each other line by line, and each frame must match the
// WAV after conversion to float32.
TEST_F(EndToEndTest, ProbePrintsOneLinePerFrameInBothNotations) {
  const std::string word = " --word " + std::to_string(ramp_word_) + " --frames 300";
  const Result decimal = Run("probe short.exm" + word);
  const Result hex = Run("probe short.exm --hex" + word);
  ASSERT_EQ(decimal.code, 0) << decimal.err;
  ASSERT_EQ(hex.code, 0) << hex.err;
  ASSERT_EQ(Run("render short.exm --frames 300 -o ramp.wav").code, 0);
  const std::string wav = Load("ramp.wav");
  std::istringstream d(decimal.out), h(hex.out);
  std::string dline, hline;
  int64_t frame = 0;
  for (; std::getline(d, dline) && std::getline(h, hline); ++frame) {
    long long df, hf;
    char dl[64], dr[64];
    uint64_t bits[2];
    ASSERT_EQ(std::sscanf(dline.c_str(), "%lld %63s %63s", &df, dl, dr), 3) << dline;
    // Each hex line is a frame number followed by the 64-bit patterns of the two lanes' doubles.
    ASSERT_EQ(std::sscanf(hline.c_str(), "%lld %16" SCNx64 " %16" SCNx64, &hf, &bits[0], &bits[1]),
              3)
        << hline;
    EXPECT_EQ(df, frame);
    EXPECT_EQ(hf, frame);
    // Two spaces and two 16-digit hex fields make 34 characters after the frame number; for
    // example, frame 12 gives 36.
    EXPECT_EQ(hline.size(), std::to_string(frame).size() + 34) << hline;
    // %.17g printed in the default rounding mode reads back to the same bits.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(dl, nullptr)), bits[0]) << dline;
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(dr, nullptr)), bits[1]) << dline;
    // The ramp is the master's input: its frame, stored as float32 the way the
    // render loop stores it, is the WAV's frame.
    float stored[2], expected[2];
    {
      // The narrowing to float happens while this mode is in effect, so it rounds as the render
      // loop does.
      RenderFpMode mode;
      stored[0] = static_cast<float>(std::bit_cast<double>(bits[0]));
      stored[1] = static_cast<float>(std::bit_cast<double>(bits[1]));
    }
    // Frame n's two float32 samples begin at byte 44 + 8n of the WAV.
    std::memcpy(expected, wav.data() + 44 + 8 * frame, 8);
    EXPECT_EQ(std::bit_cast<uint32_t>(stored[0]), std::bit_cast<uint32_t>(expected[0])) << dline;
    EXPECT_EQ(std::bit_cast<uint32_t>(stored[1]), std::bit_cast<uint32_t>(expected[1])) << dline;
  }
  // The probe must print exactly 300 lines, no more and no fewer.
  EXPECT_EQ(frame, 300);
  // Neither output may have a line past frame 299.
  EXPECT_FALSE(std::getline(d, dline) || std::getline(h, hline));

  // A node nothing reads has no aux value, so each frame prints "none".
  const Result none =
      Run("probe short.exm --frames 3 --field aux --word " + std::to_string(unused_word_));
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "0 none\n1 none\n2 none\n");
}

// export needs no song argument and writes the built-in song's bytes exactly.
TEST_F(EndToEndTest, ExportWritesTheEmbeddedSong) {
  ASSERT_EQ(Run("export -o embedded.exm").code, 0);
  const std::vector<uint8_t> expected = WriteSongFile(EmbeddedSong());
  EXPECT_TRUE(Load("embedded.exm") == std::string(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace exm
