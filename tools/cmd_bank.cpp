// exemusic bank [SONG.exm] [--soundbank PATH|none]: the sample bank a song is
// played with, one line per wave, for choosing a GmSample's wave index.
#include <fmt/format.h>

#include <cstdio>

#include "platform/sound_bank.h"
#include "tools/command.h"

namespace exm {
namespace {

// Printed whole with fwrite for -h or --help; nothing else runs then.
constexpr std::string_view kBankUsage =
    "Usage: exemusic bank [SONG.exm] [--soundbank PATH|none]\n"
    "\n"
    "Lists the General MIDI sample bank that play, render and probe load for a\n"
    "song (the embedded one without SONG.exm): the first usable one of the\n"
    "--soundbank file, the bank the song's metadata \"soundbank\" names in\n"
    "/usr/share/sounds/sf2/, and /usr/share/sounds/sf2/default-GM.sf2. Then one\n"
    "line per wave: its index (a GmSample's wave=), name, frames at 44100 Hz, the\n"
    "sample rate it was recorded at, and its tuning and loop as the file stores\n"
    "them (a SoundFont's sample header, a DLS wave's wsmp chunk; \"unknown\" where\n"
    "the file has none): the root key it sounds at when played at pitch 0, its\n"
    "fine tuning in cents, and its loop points in its own samples, followed by\n"
    "the same points as fractions of the wave (a SamplePlayer's loop inputs).\n"
    "A bank's instruments may tune a wave otherwise than its header says.\n"
    "\n"
    "  --soundbank PATH|none  a DLS or SoundFont 2 file instead; none for no bank\n";

// Any format other than kDls is reported as SoundFont 2.
const char* FormatName(BankFormat format) {
  return format == BankFormat::kDls ? "DLS" : "SoundFont 2";
}

// The root key, fine tuning and loop columns of a wave.
std::string TuningColumns(const BankWave& wave) {
  const WaveTuning& t = wave.tuning;
  // With no tuning in the file, all three columns read "unknown", padded to the header's root and
  // cents widths of 4 and 5.
  if (!t.known) return fmt::format("{:>4}  {:>5}  {}", "unknown", "unknown", "unknown");
  // Root keys above 127 print as "-" rather than a number.
  const std::string root = t.root_key > 127 ? "-" : std::to_string(t.root_key);
  std::string loop = "-";
  if (t.looped) {
    loop = fmt::format("{}-{}", t.loop_start, t.loop_end);
    // The fractions are only added when sample_total is positive, which avoids dividing by zero.
    // For example, loop_start 1000, loop_end 3000 and sample_total 4000 print as "1000-3000
    // (0.25000-0.75000)".
    if (wave.sample_total > 0) {
      loop += fmt::format(" ({:.5f}-{:.5f})", static_cast<double>(t.loop_start) / wave.sample_total,
                          static_cast<double>(t.loop_end) / wave.sample_total);
    }
  }
  // The cents always carry a sign, such as "+12" or "-5".
  return fmt::format("{:>4}  {:>+5}  {}", root, t.cents, loop);
}

}  // namespace

// Parses the options, then loads the song (or the embedded one), picks the bank, and prints its
// header and one row per wave. A bank that does not load is an output failure, not a usage error.
int BankCommand(std::span<const std::string_view> args) {
  static constexpr OptionSpec kOptions[] = {{"--soundbank", "", true}};
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return UsageError("bank", *error);
  if (parsed.help) {
    std::fwrite(kBankUsage.data(), 1, kBankUsage.size(), stdout);
    return kExitOk;
  }
  // At most one positional, the song path, is accepted.
  if (parsed.positionals.size() > 1)
    return UsageError("bank", "unexpected argument '" + parsed.positionals[1] + "'");
  const auto option = parsed.get("--soundbank");
  // An empty value, as in "--soundbank=", is rejected rather than passed on.
  if (option && option->empty())
    return UsageError("bank", "--soundbank needs a bank file or 'none'");
  std::optional<std::string> song_path;
  if (!parsed.positionals.empty()) song_path = parsed.positionals[0];
  Song storage;
  const Song* song = nullptr;
  if (!LoadSong(song_path, &storage, &song)) return kExitUsage;

  // The bank's choice notes go to standard error, so standard output holds only the listing.
  const BankChoice choice = ChooseSoundBank(option, song->meta("soundbank"));
  for (const std::string& note : choice.notes) std::fprintf(stderr, "exemusic: %s\n", note.c_str());
  // An empty path means no bank was chosen; this is still a successful exit.
  if (choice.path.empty()) {
    std::printf("no sound bank: GmSample nodes play silence\n");
    return kExitOk;
  }
  BankContents bank;
  const std::string why = LoadSoundBankFile(choice.path, &bank);
  if (!why.empty()) return Fail(kExitFailure, "sound bank " + choice.path + " not used: " + why);
  std::printf("bank: %s\nformat: %s\nwaves: %zu\n\n", choice.path.c_str(), FormatName(bank.format),
              bank.waves.size());
  std::printf("%5s  %-20s  %9s  %6s  %4s  %5s  %s\n", "index", "name", "frames", "rate", "root",
              "cents", "loop");
  // The row's index k is the wave's position in bank.waves, which is the number a GmSample's wave=
  // takes.
  for (size_t k = 0; k < bank.waves.size(); ++k) {
    const BankWave& wave = bank.waves[k];
    // A zero original_rate prints as "-".
    const std::string rate = wave.original_rate ? std::to_string(wave.original_rate) : "-";
    std::printf("%5zu  %-20s  %9zu  %6s  %s\n", k, wave.name.empty() ? "-" : wave.name.c_str(),
                wave.frames.size(), rate.c_str(), TuningColumns(wave).c_str());
  }
  return kExitOk;
}

}  // namespace exm
