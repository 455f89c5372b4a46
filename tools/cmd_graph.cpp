// exemusic graph: the node graph of a compiled song as Graphviz DOT.
#include <iostream>

#include "song_format/song_report.h"
#include "tools/cli_args.h"
#include "tools/song_commands.h"

namespace exm {

const std::string_view kGraphUsage =
    "Usage: exemusic graph SONG [-o FILE.dot]\n"
    "Writes the node graph in Graphviz's DOT language, each instrument as a\n"
    "cluster (render it with: dot -Tpng FILE.dot -o FILE.png).\n"
    "  -o, --output FILE   the DOT file to write (standard output without it)\n"
    "  -h, --help          show this help\n";

// Loads a song file or song text, builds its DOT text with SongGraphDot and writes it to -o or to
// `out`.
int GraphCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  SongFileArgs a;
  if (auto error = ParseSongFileArgs(args, true, &a))
    return songcmd::UsageError(err, "graph", *error);
  if (a.help) {
    out << kGraphUsage;
    return kExitOk;
  }
  // A first check against the given path alone, made before loading.
  if (!songcmd::OutputIsNoInput(a.output_path, {&a.song_path, 1}, "graph", err)) return kExitUsage;
  Song song;
  std::vector<std::string> inputs;
  // The loader records in `inputs` the paths it read.
  if (!songcmd::LoadSongOrText(a.song_path, &song, err, &inputs)) return kExitUsage;
  // Repeats the check against every path the load read, so no output can replace any of them.
  if (!songcmd::OutputIsNoInput(a.output_path, inputs, "graph", err)) return kExitUsage;
  const std::string dot = songfmt::SongGraphDot(song);
  return songcmd::WriteOutput(a.output_path, dot, out, err) ? kExitOk : kExitFailure;
}

int GraphCommand(std::span<const std::string_view> args) {
  return GraphCommand(args, std::cout, std::cerr);
}

}  // namespace exm
