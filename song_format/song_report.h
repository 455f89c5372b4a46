// Human-readable reports of a compiled song: the summary of `exemusic info`
// and the Graphviz picture of `exemusic graph`.
#pragma once

#include <string>

#include "engine/song_file.h"

namespace exm::songfmt {

// Title, author, length, tempo, node counts by kind, constants, events per
// channel and type, and the voice managers with their key ranges.
std::string SongInfoText(const Song& song);

// The graph in the DOT language; every instrument (the per-voice subgraph of a
// VoiceManager) is a cluster.
std::string SongGraphDot(const Song& song);

}  // namespace exm::songfmt
