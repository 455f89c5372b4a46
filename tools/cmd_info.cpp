// exemusic info: a summary of a compiled song.
#include <iostream>

#include "song_format/commands.h"
#include "song_format/song_report.h"

namespace exm {

const std::string_view kInfoUsage =
    "Usage: exemusic info SONG.exm\n"
    "Shows title, author, length, tempo, node counts by kind, constants, events\n"
    "per channel and type, and the voice managers with their key ranges.\n"
    "  -h, --help          show this help\n";

int InfoCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  songcmd::Args a;
  if (std::string e = songcmd::ParseSongArgs(args, false, &a); !e.empty())
    return songcmd::UsageError(err, "info", e);
  if (a.help) {
    out << kInfoUsage;
    return 0;
  }
  if (a.positionals.size() != 1 || !a.output.empty())
    return songcmd::UsageError(err, "info", "expected one song file");
  Song song;
  if (!songcmd::LoadSongFile(a.positionals[0], &song, err)) return 2;
  out << songfmt::SongInfoText(song);
  return out ? 0 : 1;
}

int InfoCommand(std::span<const std::string_view> args) {
  return InfoCommand(args, std::cout, std::cerr);
}

}  // namespace exm
