// The engine behind the player's SongEngine interface.
#pragma once

#include <functional>
#include <memory>

#include "engine/song_file.h"
#include "player/player.h"

namespace exm {

// `get_song` is called once, when the player first asks for the song (after
// the processor check); the song must outlive the result. The render uses up
// to `threads` threads where the song allows it.
std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song, int threads = 1);

}  // namespace exm
