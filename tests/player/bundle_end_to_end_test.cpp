// exemusic bundle and the programs it writes, run as a user runs them: the
// bytes they write against `exemusic render`, their banner, their refusal of a
// damaged song, and a bundle with waves on a machine without the bank and the
// speech synthesizer the song was bundled with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace exm {
namespace {

using Result = test::ShellResult;

// Half a second of a tone with a sampled hit and a spoken word; BANK is the
// sound bank it names.
constexpr const char* kSongText = R"(title "Bundled Tune"
author "A. Tester"
meta "soundbank" "BANK"
tempo 120
length 22050

instrument hit {
  env = Envelope(0, 0.1, 1, 0.1, 1)
  smp = SamplePlayer(GmSample() wave=WAVE, 0, 0, 0, 0, 1, 0)
  talk = SamplePlayer(say, 0, 0, 0, 0, 1, 0)
  out = VoiceRoot(Add(Add(smp, talk), Mul(VoiceNote(1), 0.1)), env, IsActive(env))
}

global say = Speech()
attach say "<pitch absmiddle=\"3\">Hi</pitch>"

channel 0 {
  hits = VoiceManager(hit, 0, 0, 0)
  ChannelRoot(ChannelInstruments(hits), 1)
}

pattern p step=1/4 vel=100 { c4~2 }
play 0 p at 0
)";

// A DLS bank as the byte scan reads it: one "data" chunk, wave 0.
std::string TinyDls() {
  std::string data;
  for (int m = 0; m < 3000; ++m) {
    const auto s = static_cast<uint16_t>((m * 97) % 20000 - 10000);
    data += static_cast<char>(s & 0xFF);
    data += static_cast<char>(s >> 8);
  }
  const auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::string chunk = "data" + le32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunk.size())) + "DLS " + chunk;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class BundleEndToEndTest : public ::testing::Test, protected test::TempFolder {
 protected:
  void SaveSong(const std::string& name, const std::string& bank, int wave) {
    std::string text = kSongText;
    text.replace(text.find("BANK"), 4, bank);
    text.replace(text.find("WAVE"), 4, std::to_string(wave));
    Save(name, text);
  }
  Result Exemusic(const std::string& args, const std::string& env = "") const {
    return Shell(env + " " + EXEMUSIC_BINARY + " " + args);
  }
  // A program run without a sound card, as a user runs it from the folder.
  Result Program(const std::string& name, const std::string& env = "") const {
    return Shell("SDL_AUDIODRIVER=no-such-driver " + env + " ./" + name);
  }
  // No speech synthesizer on the machine, as far as the program can tell.
  static constexpr const char* kNoSpeech = "EXEMUSIC_SPEECH=none";
};

TEST_F(BundleEndToEndTest, TheProgramWritesWhatRenderWrites) {
  SaveSong("tune.exms", Path("tiny.dls"), 0);
  Save("tiny.dls", TinyDls());
  ASSERT_EQ(Exemusic("render tune.exms -o rendered.wav").code, 0);

  // An earlier file of that name is replaced, and becomes executable where it
  // was readable.
  Save("tune", "an older file");
  ASSERT_EQ(::chmod(Path("tune").c_str(), 0640), 0);
  const Result bundled = Exemusic("bundle tune.exms -o tune");
  ASSERT_EQ(bundled.code, 0) << bundled.err;
  struct stat info;
  ASSERT_EQ(::stat(Path("tune").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(Exemusic("bundle tune.exms -o new").code, 0);
  ASSERT_EQ(::stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0111u & ~CurrentUmask());

  const Result played = Program("tune");
  EXPECT_EQ(played.code, 0) << played.err;
  for (const char* line : {"Song   : Bundled Tune\n", "Author : A. Tester\n", "Length : 0:01\n",
                           "you'll get a tune.wav file then\n"}) {
    EXPECT_NE(played.out.find(line), std::string::npos) << line << "\n" << played.out;
  }
  EXPECT_EQ(played.err.rfind("exemusic: no audio device (", 0), 0u) << played.err;
  EXPECT_EQ(Load("tune.wav"), Load("rendered.wav"));
  EXPECT_GT(Load("tune.wav").size(), 44u);

  // Its name decides its file.
  ASSERT_EQ(Shell("cp tune other && mkdir sub").code, 0);
  EXPECT_EQ(Shell("cd sub && SDL_AUDIODRIVER=no-such-driver ../other").code, 0);
  EXPECT_EQ(Load("sub/other.wav"), Load("rendered.wav"));

  // A compiled song bundles to the same program, and so does a bundle as the
  // player to copy (its own song is dropped).
  ASSERT_EQ(Exemusic("compile tune.exms -o tune.exm").code, 0);
  ASSERT_EQ(Exemusic("bundle tune.exm -o from_exm").code, 0);
  EXPECT_EQ(Load("from_exm"), Load("tune"));
  SaveSong("second.exms", Path("tiny.dls"), 1);
  ASSERT_EQ(Exemusic("bundle second.exms -o second").code, 0);
  ASSERT_EQ(Exemusic("bundle tune.exms -o again --player second").code, 0);
  EXPECT_EQ(Load("again"), Load("tune"));
  ASSERT_EQ(Exemusic("bundle tune.exms -o by_variable", "EXEMUSIC_PLAYER=second").code, 0);
  EXPECT_EQ(Load("by_variable"), Load("tune"));
}

TEST_F(BundleEndToEndTest, ADamagedOrTruncatedProgramIsRefused) {
  SaveSong("tune.exms", "none", 0);
  ASSERT_EQ(Exemusic("bundle tune.exms -o tune").code, 0);
  const std::string program = Load("tune");
  // The program's own image is the player's; cut inside it, the system
  // cannot even load it.
  const size_t image = std::filesystem::file_size(EXEMUSIC_PLAYER_BINARY);
  struct Row {
    const char* name;
    std::string bytes;
    const char* reason_part;
  };
  std::string flipped = program;
  flipped[program.size() - 100] ^= 0x10;
  const Row rows[] = {
      {"cut short by one byte", program.substr(0, program.size() - 1), "truncated"},
      {"cut inside the song", program.substr(0, program.size() - 200), "truncated"},
      {"cut where the song starts", program.substr(0, image), "truncated"},
      {"one bit flipped", flipped, "checksum"},
      {"a byte appended", program + "x", "damaged"},
  };
  for (const Row& row : rows) {
    Save("broken", row.bytes);
    ASSERT_EQ(Shell("chmod +x broken").code, 0);
    const Result r = Program("broken");
    EXPECT_EQ(r.code, 2) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
    EXPECT_NE(r.err.find("broken: the song this program carries cannot be played: "),
              std::string::npos)
        << row.name << ": " << r.err;
    EXPECT_NE(r.err.find(row.reason_part), std::string::npos) << row.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("broken.wav"))) << row.name;
  }
}

TEST_F(BundleEndToEndTest, AFileThatCannotBeWrittenIsReported) {
  SaveSong("tune.exms", "none", 0);
  ASSERT_EQ(Exemusic("bundle tune.exms -o tune").code, 0);
  std::filesystem::create_directory(Path("tune.wav"));
  const Result r = Program("tune");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("exemusic: cannot write tune.wav: Is a directory\n"), std::string::npos)
      << r.err;
}

TEST_F(BundleEndToEndTest, WithWavesItSoundsTheSameWithoutTheBankAndTheSynthesizer) {
  struct Row {
    const char* name;
    std::string bank;  // copied into the folder, named by the song, removed after bundling
    int wave;
  };
  std::vector<Row> rows = {{"a DLS bank (doubled samples)", TinyDls(), 0}};
  const std::string system_bank = "/usr/share/sounds/sf2/default-GM.sf2";
  if (std::ifstream sf2(system_bank, std::ios::binary); sf2) {
    rows.push_back(
        {"a SoundFont (resampled samples)", {std::istreambuf_iterator<char>(sf2), {}}, 60});
  }
  for (const Row& row : rows) {
    Save("bank", row.bank);
    SaveSong("tune.exms", Path("bank"), row.wave);
    ASSERT_EQ(Exemusic("render tune.exms -o rendered.wav").code, 0) << row.name;
    const Result bundled = Exemusic("bundle tune.exms --with-waves -o tune");
    ASSERT_EQ(bundled.code, 0) << row.name << ": " << bundled.err;
    EXPECT_NE(bundled.out.find(", waves: 1 ("), std::string::npos) << bundled.out;
    ASSERT_EQ(Exemusic("bundle tune.exms -o plain").code, 0) << row.name;
    std::filesystem::remove(Path("bank"));

    const Result played = Program("tune", kNoSpeech);
    EXPECT_EQ(played.code, 0) << row.name << ": " << played.err;
    EXPECT_EQ(Load("tune.wav"), Load("rendered.wav")) << row.name;

    // The song does sound different without the bank and the synthesizer:
    // the plain bundle, which uses them, shows it.
    EXPECT_EQ(Program("plain", kNoSpeech).code, 0) << row.name;
    EXPECT_NE(Load("plain.wav"), Load("rendered.wav")) << row.name;
    ASSERT_EQ(Exemusic("render tune.exms --soundbank none -o nobank.wav").code, 0);
    ASSERT_EQ(Exemusic("render tune.exms --soundbank none -o nothing.wav", kNoSpeech).code, 0);
    EXPECT_NE(Load("nobank.wav"), Load("nothing.wav")) << row.name << ": speech made no sound";
  }
}

TEST_F(BundleEndToEndTest, UsageErrorsAndHelp) {
  SaveSong("tune.exms", "none", 0);
  Save("bad.exms", "title \"x\"\nnot a song\n");
  struct Row {
    const char* name;
    std::string args;
    int code;
    const char* message_part;
  };
  const Row rows[] = {
      {"no song", "bundle -o x", 2, "needs a SONG"},
      {"no output", "bundle tune.exms", 2, "needs -o PROGRAM"},
      {"a bank without waves", "bundle tune.exms -o x --soundbank none", 2, "--with-waves"},
      {"a synthesizer without waves", "bundle tune.exms -o x --speech none", 2, "--with-waves"},
      {"an unknown synthesizer", "bundle tune.exms -o x --with-waves --speech sapi", 2, "--speech"},
      {"an invalid song", "bundle bad.exms -o x", 2, "bad.exms"},
      {"the output is the song", "bundle tune.exms -o tune.exms", 2, "is also the input"},
      {"no player", "bundle tune.exms -o x --player missing", 2,
       "cannot read the player-only program missing"},
      {"not a player", "bundle tune.exms -o x --player tune.exms", 2, "not a player-only program"},
      {"an output that cannot be written", "bundle tune.exms -o nofolder/x", 1,
       "cannot write nofolder/x"},
  };
  for (const Row& row : rows) {
    const Result r = Exemusic(row.args);
    EXPECT_EQ(r.code, row.code) << row.name << ": " << r.err;
    EXPECT_NE(r.err.find(row.message_part), std::string::npos) << row.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("x"))) << row.name;
  }
  const Result help = Exemusic("bundle --help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage: exemusic bundle SONG -o PROGRAM", 0), 0u) << help.out;
  EXPECT_NE(Exemusic("--help").out.find("\n  bundle "), std::string::npos);

  ASSERT_EQ(Exemusic("bundle tune.exms -o tune").code, 0);
  const Result program_help = Shell("./tune --help");
  EXPECT_EQ(program_help.code, 0);
  EXPECT_EQ(program_help.out.rfind("Usage: tune\n", 0), 0u) << program_help.out;
  const Result extra = Shell("./tune play");
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err.rfind("tune: unexpected argument 'play'\n", 0), 0u) << extra.err;
}

// The program as built carries the embedded song.
TEST_F(BundleEndToEndTest, ThePlayerAsBuiltPlaysItsOwnSong) {
  const Result r = Shell(std::string("SDL_AUDIODRIVER=no-such-driver timeout -s KILL 3 ") +
                         EXEMUSIC_PLAYER_BINARY);
  EXPECT_NE(r.out.find("Song   : Quenvale\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("you'll get a exemusic-player.wav file then"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace exm
