// The song's events: note patterns placed on channels and imported MIDI files
// become note and controller events, quantised to render blocks and sorted
// into stream blocks; an explicit layout gives its stream blocks as they stand.
#pragma once

#include "engine/song_file.h"
#include "song_format/compiler.h"
#include "song_format/song_source.h"

namespace exm::songfmt {

// Writes song->events (tempo, length, block length and the stream blocks).
void BuildEvents(const SongSource& source, const CompileOptions& options, Messages* messages,
                 Song* song);

}  // namespace exm::songfmt
