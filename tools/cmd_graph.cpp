// exemusic graph: the node graph of a compiled song as Graphviz DOT.
#include <iostream>

#include "song_format/commands.h"
#include "song_format/song_report.h"

namespace exm {

const std::string_view kGraphUsage =
    "Usage: exemusic graph SONG.exm [-o FILE.dot]\n"
    "Writes the node graph in Graphviz's DOT language, each instrument as a\n"
    "cluster (render it with: dot -Tpng FILE.dot -o FILE.png).\n"
    "  -o, --output FILE   the DOT file to write (standard output without it)\n"
    "  -h, --help          show this help\n";

int GraphCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  songcmd::Args a;
  if (std::string e = songcmd::ParseSongArgs(args, false, &a); !e.empty())
    return songcmd::UsageError(err, "graph", e);
  if (a.help) {
    out << kGraphUsage;
    return 0;
  }
  if (a.positionals.size() != 1) return songcmd::UsageError(err, "graph", "expected one song file");
  Song song;
  if (!songcmd::LoadSongFile(a.positionals[0], &song, err)) return 2;
  return songcmd::WriteOutput(a.output.empty() ? "-" : a.output, songfmt::SongGraphDot(song), out,
                              err)
             ? 0
             : 1;
}

int GraphCommand(std::span<const std::string_view> args) {
  return GraphCommand(args, std::cout, std::cerr);
}

}  // namespace exm
