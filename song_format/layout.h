// The graph's layout: resolves every input, encodes the parameters, places the
// fixed nodes (the root, the ChannelRoots and the ChannelInstruments) or keeps
// the explicit order, assigns word indices and writes the graph image with its
// constant pools, arpeggio patterns and attachments.
#pragma once

#include "engine/song_file.h"
#include "song_format/song_source.h"

namespace exm::songfmt {

// Writes song->graph and its word boundaries. Returns false when an error
// stopped the layout before the image was complete.
bool LayOutGraph(SongSource* source, Messages* messages, Song* song);

}  // namespace exm::songfmt
