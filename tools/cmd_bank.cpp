// exemusic bank [SONG.exm] [--soundbank PATH|none]: the sample bank a song is
// played with, one line per wave, for choosing a GmSample's wave index.
#include <cstdio>

#include "platform/sound_bank.h"
#include "tools/command.h"

namespace exm {
namespace {

constexpr std::string_view kBankUsage =
    "Usage: exemusic bank [SONG.exm] [--soundbank PATH|none]\n"
    "\n"
    "Lists the General MIDI sample bank that play, render and probe load for a\n"
    "song (the embedded one without SONG.exm): the first usable one of the\n"
    "--soundbank file, the bank the song's metadata \"soundbank\" names in\n"
    "/usr/share/sounds/sf2/, and /usr/share/sounds/sf2/default-GM.sf2. Then one\n"
    "line per wave: its index (a GmSample's wave=), name, frames at 44100 Hz and\n"
    "the sample rate it was recorded at.\n"
    "\n"
    "  --soundbank PATH|none  a DLS or SoundFont 2 file instead; none for no bank\n";

const char* FormatName(BankFormat format) {
  return format == BankFormat::kDls ? "DLS" : "SoundFont 2";
}

}  // namespace

int BankCommand(std::span<const std::string_view> args) {
  static constexpr OptionSpec kOptions[] = {{"--soundbank", "", true}};
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return UsageError("bank", *error);
  if (parsed.help) {
    std::fwrite(kBankUsage.data(), 1, kBankUsage.size(), stdout);
    return kExitOk;
  }
  if (parsed.positionals.size() > 1)
    return UsageError("bank", "unexpected argument '" + parsed.positionals[1] + "'");
  const auto option = parsed.get("--soundbank");
  if (option && option->empty())
    return UsageError("bank", "--soundbank needs a bank file or 'none'");
  std::optional<std::string> song_path;
  if (!parsed.positionals.empty()) song_path = parsed.positionals[0];
  Song storage;
  const Song* song = nullptr;
  if (!LoadSong(song_path, &storage, &song)) return kExitUsage;

  const BankChoice choice = ChooseSoundBank(option, song->meta("soundbank"));
  for (const std::string& note : choice.notes) std::fprintf(stderr, "exemusic: %s\n", note.c_str());
  if (choice.path.empty()) {
    std::printf("no sound bank: GmSample nodes play silence\n");
    return kExitOk;
  }
  BankContents bank;
  const std::string why = LoadSoundBankFile(choice.path, &bank);
  if (!why.empty()) return Fail(kExitFailure, "sound bank " + choice.path + " not used: " + why);
  std::printf("bank: %s\nformat: %s\nwaves: %zu\n\n", choice.path.c_str(), FormatName(bank.format),
              bank.waves.size());
  std::printf("%5s  %-20s  %9s  %6s\n", "index", "name", "frames", "rate");
  for (size_t k = 0; k < bank.waves.size(); ++k) {
    const BankWave& wave = bank.waves[k];
    const std::string rate = wave.original_rate ? std::to_string(wave.original_rate) : "-";
    std::printf("%5zu  %-20s  %9zu  %6s\n", k, wave.name.empty() ? "-" : wave.name.c_str(),
                wave.frames.size(), rate.c_str());
  }
  return kExitOk;
}

}  // namespace exm
