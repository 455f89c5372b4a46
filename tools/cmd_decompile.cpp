// exemusic decompile: a compiled song file back to song text.
#include <fmt/format.h>

#include <iostream>

#include "song_format/decompiler.h"
#include "tools/cli_args.h"
#include "tools/song_commands.h"

namespace exm {

const std::string_view kDecompileUsage =
    "Usage: exemusic decompile SONG.exm [-o SONG.exms]\n"
    "Writes the song as text that compiles back to the same bytes.\n"
    "  -o, --output FILE   the text file to write (standard output without it)\n"
    "  -h, --help          show this help\n";

// Parses the arguments, answers --help, refuses an output equal to the song path, loads the song
// file, turns it into text and writes that text to -o or to `out`.
int DecompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  SongFileArgs a;
  if (auto error = ParseSongFileArgs(args, true, &a))
    return songcmd::UsageError(err, "decompile", *error);
  if (a.help) {
    out << kDecompileUsage;
    return kExitOk;
  }
  // {&a.song_path, 1} is a one-element span over the song path.
  if (!songcmd::OutputIsNoInput(a.output_path, {&a.song_path, 1}, "decompile", err)) {
    return kExitUsage;
  }
  Song song;
  // LoadSongFile prints its own reason to err.
  if (!songcmd::LoadSongFile(a.song_path, &song, err)) return kExitUsage;
  const songfmt::DecompileResult result = songfmt::DecompileSong(song);
  if (!result.ok) {
    err << fmt::format("exemusic: {}: {}\n", a.song_path, result.error);
    return kExitUsage;
  }
  return songcmd::WriteOutput(a.output_path, result.text, out, err) ? kExitOk : kExitFailure;
}

int DecompileCommand(std::span<const std::string_view> args) {
  return DecompileCommand(args, std::cout, std::cerr);
}

}  // namespace exm
