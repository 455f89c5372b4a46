// Speech: the markup's translation to SSML, the Speech node with a fake
// synthesizer, and real synthesis where espeak-ng is installed.
#include "platform/speech.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sources/samples.h"
#include "tests/engine/node_harness.h"
#include "tests/support/temp_folder.h"

namespace exm {
namespace {

TEST(SpeechMarkup, TranslatesToSsml) {
  struct Row {
    const char* name;
    const char* markup;
    const char* ssml;  // inside <speak>
  };
  const Row rows[] = {
      {"plain text", "Hello world.", "Hello world."},
      {"language", "<lang langid=\"407\">Guten Tag</lang>",
       "<voice xml:lang=\"de\">Guten Tag</voice>"},
      {"language with a list of ids", "<lang langid=\"809;9\">Hi</lang>",
       "<voice xml:lang=\"en-GB\">Hi</voice>"},
      {"unknown language: the text stays", "<lang langid=\"7F\">x</lang>", "x"},
      {"pitch: steps of 10%, clamped to -10 ... 10",
       "<pitch absmiddle=\"12\">up</pitch><pitch absmiddle=\"-3\">down</pitch>"
       "<pitch absmiddle=\"0\">even</pitch>",
       "<prosody pitch=\"+100%\">up</prosody><prosody pitch=\"-30%\">down</prosody>"
       "<prosody pitch=\"+0%\">even</prosody>"},
      {"relative pitch", "<pitch middle=\"-20\">x</pitch>", "<prosody pitch=\"-100%\">x</prosody>"},
      {"pitch without a value is dropped", "<pitch>x</pitch>", "x"},
      {"rate: -10 is a third, 10 three times",
       "<rate absspeed=\"-10\">a</rate><rate absspeed=\"5\">b</rate><rate absspeed=\"10\">c</rate>"
       "<rate speed=\"-2\">d</rate>",
       "<prosody rate=\"-67%\">a</prosody><prosody rate=\"+73%\">b</prosody>"
       "<prosody rate=\"+200%\">c</prosody><prosody rate=\"-20%\">d</prosody>"},
      {"emphasis, names in any case", "<EMPH>now</Emph>", "<emphasis>now</emphasis>"},
      {"silence", "a<silence msec=\"250\"/>b", "a<break time=\"250ms\"/>b"},
      {"unknown elements dropped, text kept",
       "<voice required=\"x\"><bookmark mark=\"m\"/>hi</voice>", "hi"},
      {"nesting", "<lang langid=\"409\"><pitch absmiddle=\"5\">a <emph>b</emph></pitch> c</lang>",
       "<voice xml:lang=\"en-US\"><prosody pitch=\"+50%\">a <emphasis>b</emphasis></prosody> "
       "c</voice>"},
      {"an empty element holds to the end of its parent", "<emph>a<rate absspeed=\"0\"/>b</emph>c",
       "<emphasis>a<prosody rate=\"+0%\">b</prosody></emphasis>c"},
      {"unclosed elements close at the end", "<emph><pitch absmiddle=\"1\">x",
       "<emphasis><prosody pitch=\"+10%\">x</prosody></emphasis>"},
      {"closing a parent closes its children", "<emph><pitch absmiddle=\"1\">x</emph>y",
       "<emphasis><prosody pitch=\"+10%\">x</prosody></emphasis>y"},
      {"stray closing tag", "a</pitch>b", "ab"},
      {"comments and declarations", "<?xml version=\"1.0\"?><!-- note -->a", "a"},
      {"entities kept, a bare ampersand escaped", "R&amp;B & <x", "R&amp;B &amp; &lt;x"},
      {"code page 1252 to UTF-8", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MarkupToSsml(row.markup), std::string("<speak>") + row.ssml + "</speak>") << row.name;
  }
}

// The Speech node speaks its attachment once, on its first tick.
TEST(SpeechNode, SpeaksOnceAtTheFirstTick) {
  struct Row {
    const char* name;
    std::vector<int16_t> spoken;
  };
  const Row rows[] = {{"samples", {0, 16384, -32768, 32767}}, {"a failing synthesizer", {}}};
  for (const Row& row : rows) {
    test::NodeHarness h;
    std::vector<std::string> heard;
    SampleSources sources;
    sources.speak = [&](std::string_view text, std::vector<int16_t>& samples) {
      heard.emplace_back(text);
      samples = row.spoken;
    };
    SetSampleSources(sources);
    // An attachment record as start-up binds it: the byte size, then the text.
    const uint16_t record[] = {3, 'h' | 'i' << 8, 0};
    Node* speech = h.make(op::kSpeech, {});
    speech->attachment = reinterpret_cast<const uint8_t*>(record + 1);
    for (int f = 0; f < 40; ++f) h.step(speech);
    SetSampleSources({});
    ASSERT_EQ(heard.size(), 1u) << row.name;
    EXPECT_EQ(heard[0], "hi") << row.name;
    EXPECT_EQ(speech->aux.left(), 1.0) << row.name;
    const auto& f = speech->fields<SampleProviderFields>();
    ASSERT_EQ(f.sample_length.left(), static_cast<double>(row.spoken.size())) << row.name;
    for (size_t m = 0; m < row.spoken.size(); ++m) {
      EXPECT_EQ(f.sample_data[m].left(), row.spoken[m] / 32768.0) << row.name;
      EXPECT_EQ(f.sample_data[m].right(), row.spoken[m] / 32768.0) << row.name;
    }
    EXPECT_EQ(speech->state, static_cast<const void*>(f.sample_data)) << row.name;
  }
}

bool HasSpeechData() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/espeak-ng-data/phontab", "/usr/share/espeak-ng-data/phontab"}) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

std::vector<int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

constexpr char kSamplesFileVariable[] = "EXM_SPEECH_TEST_SAMPLES";

// The same text gives the same samples after other texts in one process and
// in another process. The test runs itself again in a new process (this test
// program with the file to write named in the environment) for the latter.
TEST(SpeechSynthesis, SameTextSameSamplesInEveryCallAndProcess) {
  if (!HasSpeechData())
    GTEST_SKIP() << "espeak-ng's data (Debian package espeak-ng-data) is missing";
  const char* text =
      "<lang langid=\"409\"><rate absspeed=\"-2\"><pitch absmiddle=\"-3\">Hello "
      "<emph>world</emph>, this is a test.</pitch></rate></lang>";
  std::vector<int16_t> first, other, second;
  SpeakMarkup(text, first);
  if (const char* out = std::getenv(kSamplesFileVariable)) {
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(first.data()),
               static_cast<std::streamsize>(first.size() * 2));
    return;
  }
  SpeakMarkup("<rate absspeed=\"4\">Something else, in between, and longer than that.</rate>",
              other);
  SpeakMarkup(text, second);
  ASSERT_GT(first.size(), 44100u) << "a second at least";
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(first, second);
  int peak = 0;
  for (int16_t s : first) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 3000) << "audible speech";

  const test::TempFolder folder;
  const std::string path = folder.Path("speech_samples.raw");
  const std::string filter =
      "--gtest_filter=SpeechSynthesis.SameTextSameSamplesInEveryCallAndProcess";
  const std::string variable = std::string(kSamplesFileVariable) + "=" + path;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadSamples(path), first) << "the other process";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace exm
