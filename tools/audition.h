// Listening while writing a song: play a range of it with channels soloed or
// muted, and in watch mode play it again from the same place every time the
// song text (or a MIDI file it imports) is saved.
#pragma once

#include <optional>
#include <string>

#include "engine/song_file.h"
#include "platform/platform.h"
#include "tools/cli_args.h"

namespace exm {

struct AuditionOptions {
  std::optional<std::string> song_path;  // the embedded song when missing
  ListenArgs listen;
  bool watch = false;
  std::optional<std::string> output_path;  // the played range is written here
};

// Plays `song` (already loaded from `options.song_path`) and returns the exit
// code. q or ESC ends it; the terminal is restored on every way out.
int Audition(Platform& platform, const Song& song, const AuditionOptions& options);

}  // namespace exm
