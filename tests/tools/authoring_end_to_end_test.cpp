// The authoring options of exemusic as an author runs them: song texts in
// place of song files, ranges, solo and mute, stems, formats and the report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/audio_file.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/two_channels.h"

namespace exm {
namespace {

using Result = test::ShellResult;

// Each test gets its own temporary folder with two.exms already saved from kTwoChannels. Every
// command runs the exemusic binary inside that folder through Shell.
class AuthoringTest : public ::testing::Test, protected test::TempFolder {
 protected:
  void SetUp() override { Save("two.exms", test::kTwoChannels); }
  // True when the file can be opened for reading.
  bool Exists(const std::string& name) const { return std::ifstream(Path(name)).good(); }
  // The samples of a WAV file written by exemusic (after its 44-byte header).
  std::string Data(const std::string& name) const {
    const std::string wav = Load(name);
    // A missing file or one shorter than the header yields "", which AllZero counts as silent.
    return wav.size() >= 44 ? wav.substr(44) : "";
  }

  Result Run(const std::string& args, const std::string& env = "") const {
    // env goes before the binary as VAR=value so it applies to this one command only.
    return Shell(env + " " + EXEMUSIC_BINARY + " " + args);
  }
};

// Reads the data as 4-byte floats and ignores a trailing partial float. The exact comparison
// counts -0.0 as zero.
bool AllZero(const std::string& data) {
  for (size_t k = 0; k + 4 <= data.size(); k += 4) {
    float x;
    std::memcpy(&x, data.data() + k, 4);
    if (x != 0.0f) return false;
  }
  return true;
}

TEST_F(AuthoringTest, SongTextsWorkWhereverSongFilesDo) {
  // The same song reaches render three ways: compiled to a file first, and as text directly.
  ASSERT_EQ(Run("compile two.exms -o two.exm").code, 0);
  ASSERT_EQ(Run("render two.exm -o from_file.wav").code, 0);
  ASSERT_EQ(Run("render two.exms -o from_text.wav").code, 0);
  // Whole files are compared, headers included, so text and compiled songs must give
  // byte-identical WAVs.
  EXPECT_TRUE(Load("from_text.wav") == Load("from_file.wav"));
  EXPECT_FALSE(AllZero(Data("from_text.wav")));
  // The content decides, not the name.
  Save("text_named.exm", test::kTwoChannels);
  Save("file_named.exms", Load("two.exm"));
  for (const char* name : {"text_named.exm", "file_named.exms"}) {
    ASSERT_EQ(Run(std::string("render ") + name + " -o named.wav").code, 0) << name;
    EXPECT_TRUE(Load("named.wav") == Load("from_file.wav")) << name;
  }
  // Each inspection command runs once on the text and once on the compiled file, and the two
  // standard outputs must match.
  for (const char* command :
       {"info SONG", "graph SONG", "probe SONG --word 0 --frames 300 --hex"}) {
    std::string text_args = command, file_args = command;
    // Replaces the four letters of "SONG" with the song's name.
    text_args.replace(text_args.find("SONG"), 4, "two.exms");
    file_args.replace(file_args.find("SONG"), 4, "two.exm");
    const Result text = Run(text_args);
    EXPECT_EQ(text.code, 0) << command << ": " << text.err;
    EXPECT_EQ(text.out, Run(file_args).out) << command;
    EXPECT_FALSE(text.out.empty()) << command;
  }
}

TEST_F(AuthoringTest, CompileErrorsReadAsCompilePrintsThemAndNothingIsWritten) {
  std::string broken = test::kTwoChannels;
  // Replaces the six characters of "poly=8" and appends a play line, so the text holds errors.
  broken.replace(broken.find("poly=8"), 6, "poly=99");
  broken += "play 7 nowhere at 0\n";
  Save("broken.exms", broken);
  const Result compiled = Run("compile broken.exms -o broken.exm");
  // Exit code 2 marks a song that does not compile; the message names the file.
  ASSERT_EQ(compiled.code, 2);
  ASSERT_NE(compiled.err.find("broken.exms:"), std::string::npos) << compiled.err;
  for (const char* args :
       {"render broken.exms -o out.wav", "play broken.exms -o out.wav", "info broken.exms",
        "graph broken.exms -o out.wav", "probe broken.exms --word 0",
        "play broken.exms --from 1 -o out.wav", "render broken.exms --stems stems"}) {
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2) << args;
    // Every command prints exactly the diagnostics that compile printed.
    EXPECT_EQ(r.err, compiled.err) << args;
    EXPECT_EQ(r.out.find("Song"), std::string::npos) << args << ": nothing played";
    EXPECT_FALSE(Exists("out.wav")) << args;
    EXPECT_FALSE(Exists("stems")) << args;
  }
}

TEST_F(AuthoringTest, RangesAreTheSameFramesCutFromTheWholeRender) {
  ASSERT_EQ(Run("render two.exms -o whole.wav").code, 0);
  const std::string whole = Data("whole.wav");
  // Two seconds at 44100 frames is 88200 frames, each of two 4-byte floats, so 8 bytes per frame.
  ASSERT_EQ(whole.size(), 88200u * 8);
  struct Row {
    std::string options;
    size_t first, end;  // frames
  } rows[] = {
      {"--from 0.5", 22050, 88200},
      {"--to 0:01.25", 0, 55125},  // not a block boundary
      {"--from 0.25 --to bar:2", 11025, 88192},
      {"--from bar:2", 88192, 88200},
      {"--from 0.01 --to 0.02", 441, 882},
  };
  for (const Row& row : rows) {
    const Result r = Run("render two.exms -o part.wav " + row.options);
    ASSERT_EQ(r.code, 0) << row.options << ": " << r.err;
    EXPECT_EQ(Load("part.wav").substr(0, 4), "RIFF");
    // The range must be exactly the bytes of those frames cut from the whole render.
    EXPECT_TRUE(Data("part.wav") == whole.substr(row.first * 8, (row.end - row.first) * 8))
        << row.options;
  }
  // play writes the range it played when asked to, the same frames.
  const Result played =
      Run("play two.exms --from 0.5 --to bar:2 --mute 3 -o played.wav", "SDL_AUDIODRIVER=dummy");
  ASSERT_EQ(played.code, 0) << played.err;
  EXPECT_NE(played.out.find("playing two.exms from 0:00.50 to 0:02.00 (muted: 3)"),
            std::string::npos)
      << played.out;
  EXPECT_TRUE(Data("played.wav") == whole.substr(22050 * 8, (88192 - 22050) * 8));
  // The whole song's head start means nothing to a range: refused, not ignored.
  EXPECT_EQ(Run("play two.exms --from 0.5 --precalc 100").code, 2);

  const Result past = Run("render two.exms -o part.wav --from 3");
  // rfind at position 0 tests that the message starts with this text.
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(
      past.err.rfind("exemusic: --from 3 (0:03.00) is at or past the song's end at 0:02.00", 0), 0u)
      << past.err;
}

TEST_F(AuthoringTest, MutedChannelsAreSilentEverywhereTheyAreReadAndSoloEqualsTheStem) {
  std::string only_one = test::kTwoChannels;
  // Removes the 19-character line that plays on channel 0, leaving only channel 1 with events.
  only_one.replace(only_one.find("play 0 phrase at 0\n"), 19, "");
  Save("one.exms", only_one);
  ASSERT_EQ(Run("render one.exms -o all.wav").code, 0);
  ASSERT_FALSE(AllZero(Data("all.wav")));
  ASSERT_EQ(Run("render one.exms -o muted.wav --mute 1").code, 0);
  EXPECT_TRUE(AllZero(Data("muted.wav"))) << "the filter reading channel 1 hears it muted too";
  ASSERT_EQ(Run("render one.exms -o solo0.wav --solo 0").code, 0);
  // Channel 0 now has no events, so soloing it gives silence.
  EXPECT_TRUE(AllZero(Data("solo0.wav")));
  ASSERT_EQ(Run("render one.exms -o solo1.wav --solo 1 --mute 5").code, 0);
  // Muting another channel beside the solo leaves the output equal to the full render.
  EXPECT_TRUE(Data("solo1.wav") == Data("all.wav")) << "a soloed channel is untouched";

  // Both stems render at once, each on its own engine, and equal the solo renders.
  const Result stems = Run("render two.exms --stems stems --from 0.5 --threads 2");
  ASSERT_EQ(stems.code, 0) << stems.err;
  // These overwrite the earlier solo renders with ones over the same range as the stems.
  ASSERT_EQ(Run("render two.exms -o solo0.wav --solo 0 --from 0.5").code, 0);
  ASSERT_EQ(Run("render two.exms -o solo1.wav --solo 1 --from 0.5").code, 0);
  EXPECT_FALSE(AllZero(Data("solo0.wav")));
  // Whole files are compared, so a stem must equal the matching solo render header and all.
  EXPECT_TRUE(Load("stems/ch00.wav") == Load("solo0.wav"));
  EXPECT_TRUE(Load("stems/ch01.wav") == Load("solo1.wav"));
  EXPECT_FALSE(Data("solo0.wav") == Data("solo1.wav"));
  EXPECT_FALSE(Exists("stems/ch02.wav")) << "a channel without events gets no stem";

  for (const char* args :
       {"render two.exms -o x.wav --solo 16", "render two.exms -o x.wav --mute a",
        "render two.exms -o x.wav --solo 3 --mute 3", "render two.exms --stems s --threads 0"}) {
    EXPECT_EQ(Run(args).code, 2) << args;
  }
}

TEST_F(AuthoringTest, CompressedOutputsHoldTheRange) {
  for (const char* name : {"part.flac", "part.ogg", "part.mp3", "part.opus"}) {
    // 0.5 to 1.5 seconds is one second, so the decoded frame count must be within one frame of the
    // decoded rate, 48000 for Opus and 44100 for the others.
    const Result r = Run(std::string("render two.exms --from 0.5 --to 1.5 -o ") + name);
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    DecodedAudio audio;
    std::string error;
    ASSERT_TRUE(DecodeAudioFile(Path(name), &audio, &error)) << name << ": " << error;
    EXPECT_EQ(audio.channels, 2) << name;
    EXPECT_NEAR(static_cast<double>(audio.frames), audio.rate, 1.0) << name << ": one second";
  }
  const Result unknown = Run("render two.exms -o song.aiff");
  // An extension with no known format is a usage error.
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(
      unknown.err.rfind("exemusic: cannot tell the format of song.aiff: name it .wav, .flac", 0),
      0u)
      << unknown.err;
}

TEST_F(AuthoringTest, StatsReportTimingLevelsAndAVerdictWithoutABarOffATerminal) {
  // Statistics go to standard output. Shell sends standard error to a file, so no progress bar may
  // appear there.
  const Result r = Run("render two.exms -o out.wav --stats");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"frames: 88200\n", "real-time factor: ", "voice frames by control period (",
        "of them with their noise frame by frame), kernels for ", "peak memory: ",
        "integrated loudness: ", "loudness range: ", "true peak: ", "sample peak: left ",
        "DC offset: left ", "non-finite samples: 0\n", "verdict: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.err, "") << "no progress bar when standard error is a file";
  // Channel 4 has no events, so the solo renders silence, and the loudness and verdict must say
  // so.
  const Result silent = Run("render two.exms -o out.wav --stats --solo 4");
  EXPECT_NE(silent.out.find("integrated loudness: silence\n"), std::string::npos) << silent.out;
  EXPECT_NE(silent.out.find("verdict: silent"), std::string::npos) << silent.out;
}

// EXEMUSIC_SIMD narrows the kernels to SSE4.1 with the same bytes; a name it
// does not know is a notice, and the render goes on with the widest kernels.
TEST_F(AuthoringTest, SimdEnvironmentChoosesTheKernels) {
  ASSERT_EQ(Run("render two.exms -o widest.wav").code, 0);
  // Only the sample data is compared, so the kernel choice must not change a single sample.
  const Result narrow = Run("render two.exms -o narrow.wav --stats", "EXEMUSIC_SIMD=sse4.1");
  ASSERT_EQ(narrow.code, 0) << narrow.err;
  EXPECT_NE(narrow.out.find("kernels for sse4.1\n"), std::string::npos) << narrow.out;
  EXPECT_EQ(Data("narrow.wav"), Data("widest.wav"));
  // An unknown name is only a notice: the exit code stays 0 and the render matches the widest
  // kernels.
  const Result unknown = Run("render two.exms -o unknown.wav", "EXEMUSIC_SIMD=mmx");
  ASSERT_EQ(unknown.code, 0) << unknown.err;
  EXPECT_EQ(unknown.err.rfind(
                "exemusic: EXEMUSIC_SIMD=mmx is not one of sse4.1, avx2, avx512: using ", 0),
            0u)
      << unknown.err;
  EXPECT_EQ(Data("unknown.wav"), Data("widest.wav"));
}

}  // namespace
}  // namespace exm
