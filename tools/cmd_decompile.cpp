// exemusic decompile: a compiled song file back to song text.
#include <fmt/format.h>

#include <iostream>

#include "song_format/commands.h"
#include "song_format/decompiler.h"

namespace exm {

const std::string_view kDecompileUsage =
    "Usage: exemusic decompile SONG.exm [-o SONG.exms]\n"
    "Writes the song as text that compiles back to the same bytes.\n"
    "  -o, --output FILE   the text file to write (standard output without it)\n"
    "  -h, --help          show this help\n";

int DecompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  songcmd::Args a;
  if (std::string e = songcmd::ParseSongArgs(args, false, &a); !e.empty())
    return songcmd::UsageError(err, "decompile", e);
  if (a.help) {
    out << kDecompileUsage;
    return 0;
  }
  if (a.positionals.size() != 1)
    return songcmd::UsageError(err, "decompile", "expected one song file");
  Song song;
  if (!songcmd::LoadSongFile(a.positionals[0], &song, err)) return 2;
  const songfmt::DecompileResult result = songfmt::DecompileSong(song);
  if (!result.ok) {
    err << fmt::format("exemusic: {}: {}\n", a.positionals[0], result.error);
    return 2;
  }
  return songcmd::WriteOutput(a.output.empty() ? "-" : a.output, result.text, out, err) ? 0 : 1;
}

int DecompileCommand(std::span<const std::string_view> args) {
  return DecompileCommand(args, std::cout, std::cerr);
}

}  // namespace exm
