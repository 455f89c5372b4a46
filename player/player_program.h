// The player-only program: the player with the song it carries, either the
// song it was built with or the one `exemusic bundle` appended to a copy of it
// (player/bundle.h). It takes no arguments and writes NAME.wav in the current
// folder, NAME being the name it was started by.
#pragma once

#include <string>
#include <string_view>

namespace exm {

// The WAV file the program started as `argv0` writes: its last path
// component and ".wav" ("./songs/quenvale" writes "quenvale.wav").
std::string ProgramWavName(std::string_view argv0);

// Everything after the processor check; returns the exit code: 0, 1 when the
// WAV file cannot be written, 2 for arguments or a damaged bundled song.
int PlayerProgramMain(int argc, char** argv);

}  // namespace exm
