// The song the program carries.
#pragma once

#include "engine/song_file.h"

namespace exm {

// The embedded song, parsed from its compiled bytes.
const Song& EmbeddedSong();

}  // namespace exm
