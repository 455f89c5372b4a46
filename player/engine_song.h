// The engine behind the player's SongEngine interface.
#pragma once

#include <functional>
#include <memory>

#include "engine/engine.h"
#include "engine/song_file.h"
#include "platform/platform.h"
#include "player/player.h"

namespace exm {

// `get_song` is called once, when the player first asks for the song (after
// the processor check); the song must outlive the result. The render uses up
// to `threads` threads where the song allows it, the render thread and
// threads from `start_thread`.
std::unique_ptr<SongEngine> MakeEngineSong(std::function<const Song&()> get_song, int threads = 1,
                                           StartThread start_thread = {});

// The platform's threads, as a parallel render starts them.
StartThread ThreadsOf(Platform& platform);

}  // namespace exm
