// exemusic info: a summary of a compiled song.
#include <iostream>

#include "song_format/song_report.h"
#include "tools/cli_args.h"
#include "tools/song_commands.h"

namespace exm {

const std::string_view kInfoUsage =
    "Usage: exemusic info SONG\n"
    "Shows title, author, length, tempo, node counts by kind, constants, events\n"
    "per channel and type, and the voice managers with their key ranges.\n"
    "  -h, --help          show this help\n";

// Writes the SongInfoText summary of a song file or song text to `out`.
int InfoCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  SongFileArgs a;
  if (auto error = ParseSongFileArgs(args, false, &a))
    return songcmd::UsageError(err, "info", *error);
  if (a.help) {
    out << kInfoUsage;
    return kExitOk;
  }
  Song song;
  if (!songcmd::LoadSongOrText(a.song_path, &song, err)) return kExitUsage;
  out << songfmt::SongInfoText(song);
  // The stream's state decides the exit code: a failed write to `out` gives kExitFailure.
  return out ? kExitOk : kExitFailure;
}

int InfoCommand(std::span<const std::string_view> args) {
  return InfoCommand(args, std::cout, std::cerr);
}

}  // namespace exm
