// Speech: the markup's translation to SSML and to Flite's segments and
// settings, the choice of synthesizer, the Speech node with a fake
// synthesizer, and real synthesis where Flite or espeak-ng is installed.
#include "platform/speech.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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
  // A list of language ids uses its first id. Pitch steps are 10% each, so absmiddle 12 clamps to
  // 10 and gives +100%. Rate is 3 raised to step/10: absspeed 5 gives 3^0.5 ≈ 1.73, written +73%,
  // and speed -2 gives 3^-0.2 ≈ 0.80, written -20%. Bytes above 127 are read as code page 1252 and
  // written as UTF-8.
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
      {"a silence is at most 10 s", "<silence msec=\"1000000\"/>", "<break time=\"10000ms\"/>"},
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
    // Every result is wrapped in one <speak> element, even plain text.
    EXPECT_EQ(MarkupToSsml(row.markup), std::string("<speak>") + row.ssml + "</speak>") << row.name;
  }
}

TEST(SpeechMarkup, SplitsIntoSegments) {
  struct Row {
    const char* name;
    const char* markup;
    std::vector<SpeechSegment> segments;
  };
  // The rows fill a segment's fields in this order: text, silence in milliseconds, language, pitch
  // step, rate step and emphasis. A relative step adds to the enclosing absolute one, so -3 plus 2
  // gives -1, and -3 minus 20 gives -23, clamped to -10. English ids leave the language empty.
  const Row rows[] = {
      {"plain text, white space tidied", "  Hello\n  world.  ", {{"Hello world."}}},
      {"emphasis splits, its punctuation stays with it",
       "Come down to <emph>Quenvale</emph>. Now",
       {{"Come down to"}, {"Quenvale.", 0, "", 0, 0, true}, {"Now"}}},
      {"absolute and relative steps, clamped",
       "<pitch absmiddle=\"-3\"><rate absspeed=\"12\">a<pitch middle=\"2\">b</pitch>"
       "<pitch middle=\"-20\">c</pitch></rate></pitch>",
       {{"a", 0, "", -3, 10}, {"b", 0, "", -1, 10}, {"c", 0, "", -10, 10}}},
      {"English ids speak English, others name their language, unknown ones keep it",
       "<lang langid=\"809\">one</lang><lang langid=\"407\">zwei</lang>"
       "<lang langid=\"7F\">three</lang>",
       {{"one"}, {"zwei", 0, "de"}, {"three"}}},
      {"a silence, at most 10 s; a silence without a length is none",
       "a<silence msec=\"250\"/>b<silence msec=\"1000000\"/><silence/>c",
       {{"a"}, {"", 250}, {"b"}, {"", 10000}, {"c"}}},
      {"an empty element holds to the end of its parent",
       "<emph>a<rate absspeed=\"4\"/>b</emph>c",
       {{"a", 0, "", 0, 0, true}, {"b", 0, "", 0, 4, true}, {"c"}}},
      {"settings that come back join the text", "<rate absspeed=\"0\">a</rate> b", {{"a b"}}},
      {"entities and the code page decoded",
       "R&amp;B &lt;3 &#65;&#x42; &nbsp; caf\xE9 \x93q\x94",
       {{"R&B <3 AB &nbsp; caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"}}},
      {"text without a word joins the segment before it, or is dropped",
       "... <emph>Every</emph>, one",
       {{"Every,", 0, "", 0, 0, true}, {"one"}}},
      {"unknown elements and comments keep their text",
       "<voice x=\"1\">hi<!-- no --></voice>",
       {{"hi"}}},
  };
  for (const Row& row : rows) {
    // Segments are compared whole, so a change in any field, or in where the text splits, fails
    // the row.
    EXPECT_EQ(MarkupToSegments(row.markup), row.segments) << row.name;
  }
}

TEST(SpeechMarkup, FliteSettingsFromSteps) {
  // The voice's mean pitch, its spread, and its duration stretch.
  const FliteProsody voice{172, 27, 1};
  struct Row {
    const char* name;
    SpeechSegment segment;
    FliteProsody expected;
  };
  // A pitch step is one semitone, with a factor of 2^(step/12): +10 multiplies by about 1.78 and
  // -3 by about 0.84.
  const double up10 = std::exp2(10 / 12.0), down3 = std::exp2(-3 / 12.0);
  const double tone = std::exp2(2 / 12.0);
  // Rate divides the stretch by 3^(step/10), so step 10 gives 1/3 and step -10 gives 3. Emphasis
  // multiplies the pitch by 2^(2/12) and the stretch by 1.15.
  const Row rows[] = {
      {"the voice's own", {"x"}, voice},
      {"pitch: a semitone a step, range along", {"x", 0, "", 10}, {172 * up10, 27 * up10, 1}},
      {"pitch down", {"x", 0, "", -3}, {172 * down3, 27 * down3, 1}},
      {"rate 10: three times as fast", {"x", 0, "", 0, 10}, {172, 27, 1 / 3.0}},
      {"rate -10: a third as fast", {"x", 0, "", 0, -10}, {172, 27, 3}},
      {"emphasis: two semitones up, 15% longer",
       {"x", 0, "", 0, 0, true},
       {172 * tone, 27 * tone, 1.15}},
  };
  // Results are compared within 1e-9, because the factors come from exp2 and division.
  for (const Row& row : rows) {
    const FliteProsody got = FliteSettings(row.segment, voice);
    EXPECT_NEAR(got.f0_mean, row.expected.f0_mean, 1e-9) << row.name;
    EXPECT_NEAR(got.f0_stddev, row.expected.f0_stddev, 1e-9) << row.name;
    EXPECT_NEAR(got.duration_stretch, row.expected.duration_stretch, 1e-9) << row.name;
  }
  // The voice's own stretch is kept (kal speaks 10% slower by its nature).
  EXPECT_NEAR(FliteSettings({"x", 0, "", 0, 0, true}, {95, 11, 1.1}).duration_stretch, 1.265, 1e-9);
}

TEST(SpeechChoice, ParsesNames) {
  struct Row {
    const char* text;
    std::optional<SpeechChoice> expected;
  };
  // Names match only exactly and in lower case. Flite accepts only the voices it knows, as "bob"
  // and the empty voice show, and an espeak-ng voice may not be a path. "none" stands alone.
  const Row rows[] = {
      {"flite", SpeechChoice{Synthesizer::kFlite, ""}},
      {"flite:awb", SpeechChoice{Synthesizer::kFlite, "awb"}},
      {"flite:kal", SpeechChoice{Synthesizer::kFlite, "kal"}},
      {"espeak", SpeechChoice{Synthesizer::kEspeak, ""}},
      {"espeak:en-us", SpeechChoice{Synthesizer::kEspeak, "en-us"}},
      {"none", SpeechChoice{}},
      {"flite:bob", std::nullopt},
      {"flite:", std::nullopt},
      {"espeak:../x", std::nullopt},
      {"Flite", std::nullopt},
      {"none:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(ParseSpeechChoice(row.text, &error), row.expected) << row.text;
    // An error is written exactly when parsing fails, and left empty otherwise.
    EXPECT_EQ(error.empty(), row.expected.has_value()) << row.text << ": " << error;
  }
}

TEST(SpeechChoice, CommandThenSongThenFliteThenEspeak) {
  const SpeechChoice flite{Synthesizer::kFlite, ""}, awb{Synthesizer::kFlite, "awb"};
  const SpeechChoice espeak{Synthesizer::kEspeak, ""}, de{Synthesizer::kEspeak, "de"};
  const SpeechChoice none{};
  struct Row {
    const char* name;
    std::optional<SpeechChoice> option, song;
    bool flite_installed, espeak_installed;
    SpeechChoice expected;
    bool notice;
  };
  // The command line's choice wins over the song's, though a command naming Flite still takes the
  // song's Flite voice. A chosen synthesizer that is not installed gives way to the other with a
  // notice. With nothing installed the result is none, with a notice. Falling back from Flite to
  // espeak-ng by default gives no notice.
  const Row rows[] = {
      {"default: Flite", {}, {}, true, true, flite, false},
      {"default without Flite: espeak-ng, quietly", {}, {}, false, true, espeak, false},
      {"nothing installed: none, said", {}, {}, false, false, none, true},
      {"the song's choice", {}, de, true, true, de, false},
      {"the song's voice", {}, awb, true, true, awb, false},
      {"the command over the song", espeak, awb, true, true, espeak, false},
      {"the command's synthesizer with the song's voice", flite, awb, true, true, awb, false},
      {"the command's none", none, awb, true, true, none, false},
      {"a chosen synthesizer missing gives way, said", {}, awb, false, true, espeak, true},
      {"espeak-ng missing gives way to Flite", espeak, {}, true, false, flite, true},
  };
  for (const Row& row : rows) {
    std::vector<Synthesizer> asked;
    std::string notice;
    const SpeechChoice got = ResolveSpeech(
        row.option, row.song,
        [&](Synthesizer s) {
          asked.push_back(s);
          return s == Synthesizer::kFlite ? row.flite_installed : row.espeak_installed;
        },
        &notice);
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(!notice.empty(), row.notice) << row.name << ": " << notice;
    // When Flite speaks and the command did not ask for espeak-ng, only Flite may be probed.
    if (row.expected.synthesizer == Synthesizer::kFlite && row.flite_installed &&
        (!row.option || row.option->synthesizer != Synthesizer::kEspeak)) {
      EXPECT_EQ(asked, std::vector<Synthesizer>{Synthesizer::kFlite})
          << row.name << ": espeak-ng not loaded when Flite speaks";
    }
  }
}

// The Speech node speaks its attachment once, on its first tick.
TEST(SpeechNode, SpeaksOnceAtTheFirstTick) {
  struct Row {
    const char* name;
    std::vector<int16_t> spoken;
  };
  // A failing synthesizer is modeled by returning no samples.
  const Row rows[] = {{"samples", {0, 16384, -32768, 32767}}, {"a failing synthesizer", {}}};
  for (const Row& row : rows) {
    test::NodeHarness h;
    std::vector<std::string> heard;
    SampleSources sources;
    // Replaces the process-wide speech function with one that records the text and returns the
    // row's samples.
    sources.speak = [&](std::string_view text, std::vector<int16_t>& samples) {
      heard.emplace_back(text);
      samples = row.spoken;
    };
    SetSampleSources(sources);
    // An attachment record as start-up binds it: the byte size, then the text.
    const uint16_t record[] = {3, 'h' | 'i' << 8, 0};
    Node* speech = h.make(op::kSpeech, {});
    speech->attachment = reinterpret_cast<const uint8_t*>(record + 1);
    // Forty ticks, yet the speech function must be called only once.
    for (int f = 0; f < 40; ++f) h.step(speech);
    SetSampleSources({});
    ASSERT_EQ(heard.size(), 1u) << row.name;
    EXPECT_EQ(heard[0], "hi") << row.name;
    // aux becomes 1 once the line has been spoken, for the failing synthesizer too.
    EXPECT_EQ(speech->aux.left(), 1.0) << row.name;
    const auto& f = speech->fields<SampleProviderFields>();
    ASSERT_EQ(f.sample_length.left(), static_cast<double>(row.spoken.size())) << row.name;
    for (size_t m = 0; m < row.spoken.size(); ++m) {
      // Each sample becomes a frame with both lanes at sample / 32768, so -32768 gives -1.0.
      EXPECT_EQ(f.sample_data[m].left(), row.spoken[m] / 32768.0) << row.name;
      EXPECT_EQ(f.sample_data[m].right(), row.spoken[m] / 32768.0) << row.name;
    }
    // The node's state points at the frame buffer it filled.
    EXPECT_EQ(speech->state, static_cast<const void*>(f.sample_data)) << row.name;
  }
}

// Returns true when espeak-ng's phoneme table exists at either of two install paths.
bool HasSpeechData() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/espeak-ng-data/phontab", "/usr/share/espeak-ng-data/phontab"}) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

// Reads raw 16-bit samples in the machine's byte order; an odd last byte is dropped.
std::vector<int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Set only in the child process started below, where it names the file the child writes its
// samples to.
constexpr char kSamplesFileVariable[] = "EXM_SPEECH_TEST_SAMPLES";

// The same text gives the same samples after other texts in one process and
// in another process. The test runs itself again in a new process (this test
// program with the file to write named in the environment) for the latter.
TEST(SpeechSynthesis, EspeakSameTextSameSamplesInEveryCallAndProcess) {
  if (!HasSpeechData())
    GTEST_SKIP() << "espeak-ng's data (Debian package espeak-ng-data) is missing";
  const char* text =
      "<lang langid=\"409\"><rate absspeed=\"-2\"><pitch absmiddle=\"-3\">Hello "
      "<emph>world</emph>, this is a test.</pitch></rate></lang>";
  std::vector<int16_t> first, other, second;
  SetSpeechChoice(SpeechChoice{Synthesizer::kEspeak, ""}, "");
  // In the child, this is the first text spoken in a fresh process.
  SpeakMarkup(text, first);
  // The child writes its samples and returns at once. It skips the comparisons and the spawn, so
  // it starts no child of its own.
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
  // The same markup spoken after another text must give identical samples, so no state carried
  // between calls may change the output.
  EXPECT_EQ(first, second);
  int peak = 0;
  for (int16_t s : first) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 3000) << "audible speech";

  const test::TempFolder folder;
  const std::string path = folder.Path("speech_samples.raw");
  const std::string filter =
      "--gtest_filter=SpeechSynthesis.EspeakSameTextSameSamplesInEveryCallAndProcess";
  const std::string variable = std::string(kSamplesFileVariable) + "=" + path;
  // /proc/self/exe is this test program, and the filter runs only this test in the child.
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  // The child gets this process's environment plus the variable naming its output file.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // The child's standard output goes to /dev/null, so its test report does not mix with this one.
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must exit normally with 0, meaning its run passed and its file was written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Samples from a separate process must match this process's first call.
  EXPECT_EQ(ReadSamples(path), first) << "the other process";
  std::filesystem::remove(path);
}

bool HasFlite() {
  // Flite counts as installed when its slt voice library loads; the handle is closed again at
  // once.
  void* voice = dlopen("libflite_cmu_us_slt.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (voice != nullptr) dlclose(voice);
  return voice != nullptr;
}

int Peak(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

// Flite draws random numbers while it speaks and keeps them going from one
// text to the next: every line is spoken from the same state all the same,
// after other lines and on threads speaking at once.
TEST(SpeechSynthesis, FliteSameTextSameSamplesInEveryCallAndThread) {
  if (!HasFlite()) GTEST_SKIP() << "Flite (Debian package libflite1) is missing";
  // slt is chosen by name, so the SpeechUsed check at the end can look for it.
  SetSpeechChoice(SpeechChoice{Synthesizer::kFlite, "slt"}, "");
  const char* text =
      "<pitch absmiddle=\"-2\"><rate absspeed=\"-2\">Listen. Every <emph>light</emph> you "
      "left is burning.</rate></pitch>";
  std::vector<int16_t> first, other, second, threaded[2];
  SpeakMarkup(text, first);
  SpeakMarkup("Something else, in between.", other);
  SpeakMarkup(text, second);
  // Two threads speak the same line at once, and each must still match the first call.
  std::thread a([&] { SpeakMarkup(text, threaded[0]); });
  std::thread b([&] { SpeakMarkup(text, threaded[1]); });
  a.join();
  b.join();
  ASSERT_GT(first.size(), 44100u) << "a second at least";
  EXPECT_GT(Peak(first), 3000) << "audible speech";
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, threaded[0]);
  EXPECT_EQ(first, threaded[1]);
  // SpeechUsed reports the synthesizer and voice that actually spoke.
  EXPECT_NE(SpeechUsed().find("Flite, voice slt"), std::string::npos) << SpeechUsed();
}

// Each silence is cut to 10 s and a line to 120 s, whichever synthesizer
// speaks: four silences of 1000 s once took gigabytes.
TEST(SpeechSynthesis, SilencesAndLinesAreCapped) {
  if (!HasFlite() && !HasSpeechData()) GTEST_SKIP() << "no speech synthesizer is installed";
  // Words between the silences: espeak-ng runs adjacent breaks into one.
  const std::string huge = "<silence msec=\"1000000\"/>";
  struct Row {
    const char* name;
    std::string markup;
    size_t min_frames, max_frames;
  };
  // Fourteen silences of 10 s each come to 140 s with the words, which the 120 s cap cuts.
  std::string many = "Hi.";
  for (int k = 0; k < 14; ++k) many += "<silence msec=\"10000\"/>" + std::to_string(k) + ".";
  // At 44100 samples a second, four 10 s silences need at least 40 s, and the limit of 48 s leaves
  // 8 s for the words. The second row must end between 119 s and 120 s.
  const Row rows[] = {
      {"four silences of 1000 s: 10 s each",
       "Hi." + huge + "one" + huge + "two" + huge + "three" + huge + "Bye.", 40 * 44100,
       48 * 44100},
      {"silences past 120 s: cut there", many, 119 * 44100, 120 * 44100},
  };
  for (const SpeechChoice& choice :
       {SpeechChoice{Synthesizer::kFlite, ""}, SpeechChoice{Synthesizer::kEspeak, ""}}) {
    // Each synthesizer runs only where it is installed; either one alone is enough for the test.
    if (choice.synthesizer == Synthesizer::kFlite ? !HasFlite() : !HasSpeechData()) continue;
    SetSpeechChoice(choice, "");
    for (const Row& row : rows) {
      std::vector<int16_t> samples;
      SpeakMarkup(row.markup, samples);
      EXPECT_GE(samples.size(), row.min_frames) << row.name;
      EXPECT_LE(samples.size(), row.max_frames) << row.name;
    }
  }
}

// Speaks a line whose frames need more memory than the address space left
// allows; ends the process with 0 when the line is silent.
void SpeakBeyondTheMemoryLimit() {
  test::NodeHarness h;
  SampleSources sources;
  // 64 MiB of samples need 512 MiB of frames.
  sources.speak = [](std::string_view, std::vector<int16_t>& samples) {
    // 32 Mi samples of two bytes each.
    samples.assign(size_t{32} << 20, 1000);
  };
  SetSampleSources(sources);
  const uint16_t record[] = {3, 'h' | 'i' << 8, 0};
  Node* speech = h.make(op::kSpeech, {});
  speech->attachment = reinterpret_cast<const uint8_t*>(record + 1);
  // Room for the samples, not for their frames.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  // Exit code 3 marks a failure to read the process's size, apart from the 4 below.
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  // statm's first field is the program's total size in pages. The limit allows the current address
  // space plus 256 MiB, which is room for the 64 MiB of samples but not for the 512 MiB of frames.
  limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (256ul << 20);
  setrlimit(RLIMIT_AS, &limit);
  // The line is spoken during these ticks, after the limit is in place.
  for (int f = 0; f < 4; ++f) h.step(speech);
  const auto& f = speech->fields<SampleProviderFields>();
  // _Exit leaves without running destructors or exit handlers in the limited process. It exits
  // with 0 only when the line came out empty, with no buffer.
  std::_Exit(f.sample_length.left() == 0.0 && f.sample_data == nullptr ? 0 : 4);
}

// A spoken line whose frames cannot be had leaves the line silent with a
// message; the program goes on.
TEST(SpeechNodeDeathTest, NoMemoryForTheFramesLeavesTheLineSilent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not run under an address-space limit";
#endif
  // The threadsafe style starts the test program afresh for the dying child, so the address-space
  // limit applies there alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with 0 and write the message about missing memory to stderr.
  EXPECT_EXIT(SpeakBeyondTheMemoryLimit(), testing::ExitedWithCode(0),
              "not enough memory for a spoken line");
}

}  // namespace
}  // namespace exm
