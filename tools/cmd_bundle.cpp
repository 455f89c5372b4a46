// exemusic bundle SONG -o PROGRAM: a copy of the player-only program carrying
// the song (player/bundle.h), and with --with-waves the sample-bank waves it
// plays and its spoken lines as rendered now. With --target web, a copy of the
// web player page (web/page) carrying the same trailer in base64.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "engine/opcode_table.h"
#include "engine/sample_bank.h"
#include "engine/song_layout.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sample_sources.h"
#include "platform/sound_bank.h"
#include "player/bundle.h"
#include "tools/command.h"

namespace exm {
namespace {

// Printed by ParseCommandArgs for -h or --help.
constexpr std::string_view kBundleUsage =
    "Usage: exemusic bundle SONG -o PROGRAM [--with-waves] [--soundbank PATH|none]\n"
    "                       [--speech NAME] [--target linux|windows] [--player PATH]\n"
    "       exemusic bundle --target web SONG -o PAGE.html [--soundbank PATH|none]\n"
    "                       [--speech NAME] [--player PATH]\n"
    "\n"
    "Writes PROGRAM: a copy of the player-only program exemusic-player with SONG\n"
    "(a song file or a song text) appended. PROGRAM run without arguments is the\n"
    "player with that song: it plays it with the progress bar and writes\n"
    "PROGRAM.wav (its own name and .wav) in the current folder, with the bytes\n"
    "'exemusic render SONG' writes. A PROGRAM whose song is damaged or cut short\n"
    "says so and ends with exit code 2.\n"
    "\n"
    "Without --with-waves, PROGRAM plays the sample bank and speaks with the\n"
    "synthesizer of the machine it runs on, as exemusic does.\n"
    "\n"
    "With --target web it writes PAGE.html instead: one HTML file that plays SONG in\n"
    "a browser (the engine as WebAssembly) and saves the WAV file; it always\n"
    "carries the waves and spoken lines, as --with-waves.\n"
    "\n"
    "  -o, --output PROGRAM  the program to write (made executable; an existing\n"
    "                        file is replaced only by a complete one)\n"
    "  --with-waves          also carry the sample-bank waves the song plays (their\n"
    "                        16-bit samples and rate, converted when PROGRAM starts)\n"
    "                        and its spoken lines, spoken now: PROGRAM then uses\n"
    "                        neither the bank nor the speech synthesizer of the\n"
    "                        machine it runs on\n"
    "  --soundbank PATH|none the bank the waves come from, with --with-waves (see\n"
    "                        'exemusic bank --help'; default: the bank the song plays)\n"
    "  --speech NAME         the synthesizer that speaks the lines, with --with-waves\n"
    "                        (see 'exemusic render --help' for the names)\n"
    "  --target linux|windows|web  the system PROGRAM runs on (default: this\n"
    "                        one's); for Windows, PROGRAM is a copy of\n"
    "                        exemusic-player.exe (name it PROGRAM.exe)\n"
    "  --player PATH         the player-only program to copy; default: the\n"
    "                        EXEMUSIC_PLAYER (for Windows EXEMUSIC_WINDOWS_PLAYER)\n"
    "                        environment variable, else exemusic-player\n"
    "                        (exemusic-player.exe) in the folder of this exemusic\n"
    "                        (--target web: the web player page; default:\n"
    "                        EXEMUSIC_WEB_PLAYER, else exemusic-web.html in the\n"
    "                        folder of this exemusic or in ../share/exemusic/)\n";

// Only --output has a short alias. The others are long names, and --with-waves is the only flag
// without a value.
constexpr OptionSpec kBundleOptions[] = {
    {"--output", "-o", true}, {"--with-waves", "", false}, {"--soundbank", "", true},
    {"--speech", "", true},   {"--player", "", true},      {"--target", "", true},
};

// The systems a bundle can be made for: the player-only program of each, and
// the environment variable that names another.
struct Target {
  std::string_view name;
  std::string_view player;
  const char* variable;
};
// The order matters: kWebTarget and kOwnTarget refer to entries by position, and the code tells
// targets apart by address, not by name.
constexpr Target kTargets[] = {
    {"linux", "exemusic-player", "EXEMUSIC_PLAYER"},
    {"windows", "exemusic-player.exe", "EXEMUSIC_WINDOWS_PLAYER"},
    {"web", "exemusic-web.html", "EXEMUSIC_WEB_PLAYER"},
};
constexpr const Target& kWebTarget = kTargets[2];
#ifdef _WIN32
constexpr const Target& kOwnTarget = kTargets[1];
#else
constexpr const Target& kOwnTarget = kTargets[0];
#endif

struct BundleArgs {
  bool help = false;
  std::string song_path;
  std::string output_path;
  bool with_waves = false;
  std::optional<std::string> soundbank;
  std::optional<std::string> speech;
  std::optional<std::string> player;
  // Defaults to the entry for the system this program was built for.
  const Target* target = &kOwnTarget;
  bool web = false;  // target is the web page
};

// Checks each rule in turn and returns the first broken one as the error message. With help set,
// the other fields stay unfilled.
std::optional<std::string> ParseBundleArgs(std::span<const std::string_view> args,
                                           BundleArgs* out) {
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kBundleOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (parsed.positionals.empty()) return "bundle needs a SONG";
  if (parsed.positionals.size() > 1) return "unexpected argument '" + parsed.positionals[1] + "'";
  out->song_path = parsed.positionals[0];
  if (!parsed.has("--output")) return "bundle needs -o PROGRAM";
  out->output_path = *parsed.get("--output");
  if (out->output_path.empty()) return "-o needs a file name";
  // "--target program" is accepted and keeps the default target. Any other value must match a
  // kTargets name exactly; otherwise the error names the value given.
  if (const auto target = parsed.get("--target"); target && *target != "program") {
    out->target = nullptr;
    for (const Target& t : kTargets) {
      if (*target == t.name) out->target = &t;
    }
    if (out->target == nullptr)
      return "--target must be linux, windows or web, not '" + *target + "'";
  }
  out->web = out->target == &kWebTarget;
  // A page has no bank or synthesizer of its own to fall back on.
  out->with_waves = parsed.has("--with-waves") || out->web;
  out->soundbank = parsed.get("--soundbank");
  if (out->soundbank && !out->with_waves)
    return "--soundbank chooses the waves --with-waves carries; without it the program plays "
           "the bank of the machine it runs on";
  out->speech = parsed.get("--speech");
  if (out->speech && !out->with_waves)
    return "--speech chooses who speaks the lines --with-waves carries; without it the program "
           "speaks with the synthesizer of the machine it runs on";
  out->player = parsed.get("--player");
  return std::nullopt;
}

// The player-only program to copy: --player, the target's environment
// variable, or the one installed (and built) beside this program.
std::string PlayerPath(const std::optional<std::string>& option, const Target& target) {
  // The order is --player, then the target's environment variable (ignored when set but empty),
  // then the folder of the running program.
  if (option) return *option;
  if (const char* variable = std::getenv(target.variable); variable && *variable) return variable;
  const std::string folder = RunningProgramFolder();
  if (&target != &kWebTarget) return folder + std::string(target.player);
  // The page lies beside exemusic in the build, in share/exemusic/ once installed.
  const std::string installed = folder + "../share/exemusic/exemusic-web.html";
  const auto is_file = [](const std::string& path) {
    std::string error;
    return KindOfPath(path, &error) == PathKind::kRegularFile;
  };
  // For the page, the build's copy wins. The installed path is used only when the build's copy is
  // not a regular file and the installed one is. Otherwise the build path is returned even if
  // missing, so the read error names it.
  if (!is_file(folder + "exemusic-web.html") && is_file(installed)) return installed;
  return folder + "exemusic-web.html";
}

// The page's marker that the trailer in base64 replaces (web/page/page.html).
constexpr std::string_view kWebSongMarker = "@EXM_SONG@";

// Standard base64 with '=' padding; the reserve is the exact output length. For one byte 0x4D, n
// is 1 and v is 0x4D0000. Digits 19 and 16 give "TQ", then two '=' follow, giving "TQ==".
std::string Base64(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t k = 0; k < bytes.size(); k += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - k);
    uint32_t v = static_cast<uint32_t>(bytes[k]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(bytes[k + 1]) << 8;
    if (n > 2) v |= bytes[k + 2];
    // A group of n bytes fills n + 1 data digits (n = 1 gives 2, n = 3 gives 4); the rest of the
    // four are '='.
    for (size_t d = 0; d < 4; ++d) out += d <= n ? kDigits[(v >> (18 - 6 * d)) & 63] : '=';
  }
  return out;
}

// The texts of the song's Speech nodes, each once.
std::vector<std::string> SpokenTexts(const Song& song) {
  // The attachment records follow the patterns: after end_word come graph[end_word] blocks of
  // kPatternWords words, then the attachment count.
  const std::span<const uint16_t> graph = song.graph;
  uint32_t record = song.end_word + 1 + kPatternWords * graph[song.end_word];
  const uint32_t attachments = graph[record++];
  std::set<std::string> texts;
  for (uint32_t a = 0; a < attachments; ++a) {
    // Each record holds a node word index, a byte count, and the text packed two bytes per 16-bit
    // word. The text is cut at the first zero byte or the byte count, whichever comes first.
    const uint32_t node = graph[record];
    const uint32_t bytes = graph[record + 1];
    const char* text = reinterpret_cast<const char*>(&graph[record + 2]);
    size_t length = 0;
    while (length < bytes && text[length] != 0) ++length;
    if (NodeWord{graph[node]}.opcode() == op::kSpeech) texts.emplace(text, length);
    // The record moves on by the two header words plus the rounded-up text words. For example, 5
    // bytes take 3 words, so the next record starts 5 words on.
    record += 2 + (bytes + 1) / 2;
  }
  // The std::set drops repeated texts and returns the rest in sorted order, so each line is spoken
  // once.
  return {texts.begin(), texts.end()};
}

// The waves of `bank_path` that the song names, as their bank holds them; with
// `convert`, a SoundFont's waves as the frames they become at 44100 Hz, for a
// program that cannot resample them itself.
bool BankWaves(const std::string& bank_path, const Song& song, bool convert,
               std::vector<BundledWave>* out) {
  std::vector<uint8_t> read;
  std::span<const uint8_t> bytes;
  // The bank is mapped when it can be, otherwise read whole; both ways are capped at
  // kMaxSoundFontBytes. If neither works, the error is reported and false returned.
  MappedFile mapped(bank_path, kMaxSoundFontBytes);
  std::string error;
  if (mapped.mapped()) {
    bytes = mapped.bytes();
  } else if (ReadWholeFile(bank_path, &read, &error, kMaxSoundFontBytes)) {
    bytes = read;
  } else {
    Fail(kExitUsage, "cannot read the sound bank " + bank_path + ": " + error);
    return false;
  }
  // Only the waves the song names are kept, and each keeps its bank position as its index, so the
  // song's wave numbers still match.
  const WaveSet wanted = WavesNamedBy(song);
  BankContents contents;
  if (const std::string why = ReadSoundBank(bytes, &contents, &wanted, SoundFontWaves::kSamples);
      !why.empty()) {
    Fail(kExitUsage, "sound bank " + bank_path + " cannot be used: " + why);
    return false;
  }
  for (size_t k = 0; k < contents.waves.size(); ++k) {
    if (!wanted.test(k)) continue;
    const BankWave& from = contents.waves[k];
    BundledWave wave;
    wave.index = static_cast<uint16_t>(k);
    wave.name = from.name;
    // DLS frames hold each sample twice, so every other frame is scaled back to 16 bits. For
    // example, 6 frames give 3 samples, while frames keeps the full count of 6. An odd last frame
    // is dropped.
    if (contents.format == BankFormat::kDls) {
      // Each 16-bit sample became two equal frames, s / 32768 exactly.
      wave.encoding = BundledWaveEncoding::kDoubled;
      wave.frames = static_cast<uint32_t>(from.frames.size());
      for (size_t m = 0; 2 * m + 1 < from.frames.size(); ++m)
        wave.samples.push_back(static_cast<int16_t>(from.frames[2 * m] * 32768.0));
    } else if (convert) {
      wave.encoding = BundledWaveEncoding::kConverted;
      std::string why;
      wave.converted = ConvertSoundFontWave(
          bytes.subspan(from.sample_offset, 2 * from.sample_count), from.original_rate, &why);
      // A failed conversion is only reported, and the wave is left out of the bundle, so it plays
      // silent.
      if (!why.empty()) {
        // As a render leaves a wave it cannot convert.
        Fail(kExitOk, fmt::format("wave {} ({}) stays silent: {}", k, from.name, why));
        continue;
      }
      wave.frames = static_cast<uint32_t>(wave.converted.size());
    } else {
      // The raw samples travel with their rate, for a player that resamples them itself. The bytes
      // are little-endian: 0x34 then 0x12 give 0x1234.
      wave.encoding = BundledWaveEncoding::kResampled;
      wave.rate = from.original_rate;
      const std::span<const uint8_t> samples =
          bytes.subspan(from.sample_offset, 2 * from.sample_count);
      for (size_t m = 0; m < from.sample_count; ++m)
        wave.samples.push_back(static_cast<int16_t>(samples[2 * m] | (samples[2 * m + 1] << 8)));
    }
    out->push_back(std::move(wave));
  }
  return true;
}

// Two bytes per 16-bit sample, for the size summary.
size_t SamplesBytes(const std::vector<int16_t>& samples) { return 2 * samples.size(); }

}  // namespace

int BundleCommand(std::span<const std::string_view> args) {
  BundleArgs bundle_args;
  // ParseCommandArgs returns an exit code when the command is already done, after help or a usage
  // error.
  if (auto done = ParseCommandArgs("bundle", kBundleUsage, ParseBundleArgs, args, &bundle_args))
    return *done;
  const std::string player_path = PlayerPath(bundle_args.player, *bundle_args.target);
  std::vector<std::string> inputs = {bundle_args.song_path, player_path};
  // The output path is checked against the song and player before loading, and again below once
  // the files the song read are known.
  if (!RefuseOutputOverInput("bundle", bundle_args.output_path, inputs)) return kExitUsage;
  Song storage;
  const Song* song = nullptr;
  std::vector<std::string> song_files;
  if (!LoadSong(bundle_args.song_path, &storage, &song, &song_files)) return kExitUsage;
  inputs.insert(inputs.end(), song_files.begin(), song_files.end());
  if (!RefuseOutputOverInput("bundle", bundle_args.output_path, inputs)) return kExitUsage;

  std::vector<uint8_t> image;
  std::string error;
  // The player is read whole under the same size cap as a sound bank. Its error message depends on
  // whether it was to be a page or a program.
  if (!ReadWholeFile(player_path, &image, &error, kMaxSoundFontBytes)) {
    if (bundle_args.web)
      return Fail(kExitUsage, "cannot read the web player page " + player_path + ": " + error +
                                  " (the build makes it when emscripten is installed; name it "
                                  "with --player or EXEMUSIC_WEB_PLAYER)");
    return Fail(kExitUsage, "cannot read the player-only program " + player_path + ": " + error +
                                " (name it with --player or " + bundle_args.target->variable + ")");
  }
  size_t marker = std::string_view::npos;
  if (bundle_args.web) {
    const std::string_view page(reinterpret_cast<const char*>(image.data()), image.size());
    // A page must hold the marker exactly once; none or a second one rejects the file.
    marker = page.find(kWebSongMarker);
    if (marker == std::string_view::npos ||
        page.find(kWebSongMarker, marker + 1) != std::string_view::npos)
      return Fail(kExitUsage, player_path + " is not the web player page (exemusic-web.html)");
  } else if (const auto why = PrepareBundleImage(&image)) {
    return Fail(kExitUsage, player_path + " is " + *why);
  } else {
    // A program for the other system would not start there.
    const bool windows = bundle_args.target->name == "windows";
    // An image starting with "MZ" counts as a Windows program, and the target must agree with it
    // in either direction.
    const bool windows_image = image.size() >= 2 && image[0] == 'M' && image[1] == 'Z';
    if (windows_image != windows)
      return Fail(kExitUsage, player_path + " is not a " + (windows_image ? "Linux" : "Windows") +
                                  " program (--target " + std::string(bundle_args.target->name) +
                                  ")");
  }

  Bundle bundle;
  // The trailer carries the loaded song written out as a song file, whether the input was a song
  // file or a song text.
  bundle.song = WriteSongFile(*song);
  bundle.with_waves = bundle_args.with_waves;
  size_t wave_bytes = 0, line_bytes = 0;
  if (bundle.with_waves) {
    // The sample sources are set up with the bank and speech choices; a bad --speech name is a
    // usage error.
    if (auto speech_error = UseSystemSampleSources(bundle_args.soundbank, bundle_args.speech))
      return UsageError("bundle", *speech_error);
    // The synthesizer the song chooses, as a render of it would.
    if (GetSampleSources().choose_speech) GetSampleSources().choose_speech(*song);
    const BankChoice choice = ChooseSoundBank(bundle_args.soundbank, song->meta("soundbank"));
    for (const std::string& note : choice.notes) Fail(kExitOk, note);
    // Neither the Windows player nor a page resamples: their waves travel converted.
    const bool convert = bundle_args.web || bundle_args.target->name == "windows";
    // With no bank chosen, no waves are carried, but the spoken lines below are still rendered.
    if (!choice.path.empty() && !BankWaves(choice.path, *song, convert, &bundle.waves))
      return kExitUsage;
    // Each distinct Speech text is spoken now, and its samples go into the bundle.
    for (std::string& text : SpokenTexts(*song)) {
      BundledLine line;
      line.text = std::move(text);
      GetSampleSources().speak(line.text, line.samples);
      bundle.lines.push_back(std::move(line));
    }
    // The wave size counts 2 bytes per 16-bit sample plus 8 per converted frame.
    for (const BundledWave& wave : bundle.waves)
      wave_bytes += SamplesBytes(wave.samples) + 8 * wave.converted.size();
    for (const BundledLine& line : bundle.lines) line_bytes += SamplesBytes(line.samples);
  }

  std::vector<uint8_t> trailer = WriteBundleTrailer(bundle);
  size_t player_bytes = image.size();
  // For the page, the pieces written become the text before the marker, then the base64 trailer,
  // then the text after it. For example, a 1000-byte page with the marker at 400 gives a 400-byte
  // image and reports a 990-byte player.
  if (bundle_args.web) {
    // The page: its text before the marker, the trailer in base64, the rest.
    const std::string base64 = Base64(trailer);
    trailer.assign(base64.begin(), base64.end());
    trailer.insert(trailer.end(), image.begin() + marker + kWebSongMarker.size(), image.end());
    image.resize(marker);
    player_bytes -= kWebSongMarker.size();
  }
  const std::span<const uint8_t> pieces[] = {image, trailer};
  // The output is replaced only by a complete new file, and is made executable only for a program,
  // not a page.
  if (!WriteFileReplacing(bundle_args.output_path, pieces, &error,
                          TemporaryKind::kAnonymousWherePossible, /*executable=*/!bundle_args.web))
    return Fail(kExitFailure, "cannot write " + bundle_args.output_path + ": " + error);
  // No summary line is printed when the output name is "-".
  if (bundle_args.output_path != "-") {
    std::string summary =
        fmt::format("{}: {} bytes: the {} {}, the song {}", bundle_args.output_path,
                    image.size() + trailer.size(), bundle_args.web ? "web player" : "player",
                    player_bytes, bundle.song.size());
    if (bundle.with_waves) {
      summary += fmt::format(", waves: {} ({} bytes of samples), spoken lines: {} ({} bytes)",
                             bundle.waves.size(), wave_bytes, bundle.lines.size(), line_bytes);
    }
    std::printf("%s\n", summary.c_str());
  }
  return kExitOk;
}

}  // namespace exm
