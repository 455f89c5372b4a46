/*
 * Gives the exemusic commands one way to report errors: a message on stderr with an "exemusic: "
 * prefix, and the exit code returned to the caller. It also loads the song for commands whose song
 * path is optional. Loading a file or text and checking that an output does not overwrite an input
 * are both passed to the songcmd functions, with std::cerr as their error stream.
 */
#include "tools/command.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "engine/sample_bank.h"
#include "platform/files.h"
#include "platform/sound_bank.h"
#include "platform/speech.h"
#include "song/embedded_song.h"
#include "tools/song_commands.h"

namespace exm {

int UsageError(std::string_view command, std::string_view message) {
  // %.*s prints each string_view by its length, so it needs no terminating NUL. An empty command
  // yields "Try 'exemusic --help'.".
  std::fprintf(stderr, "exemusic: %.*s\nTry 'exemusic %.*s%s--help'.\n",
               static_cast<int>(message.size()), message.data(), static_cast<int>(command.size()),
               command.data(), command.empty() ? "" : " ");
  return kExitUsage;
}

int Fail(int exit_code, std::string_view message) {
  std::fprintf(stderr, "exemusic: %.*s\n", static_cast<int>(message.size()), message.data());
  return exit_code;
}

// `storage` is filled only when a path is given. Without a path, *song points at the embedded song
// and files_read is left untouched.
bool LoadSong(const std::optional<std::string>& path, Song* storage, const Song** song,
              std::vector<std::string>* files_read) {
  if (!path) {
    *song = &EmbeddedSong();
    return true;
  }
  if (!songcmd::LoadSongOrText(*path, storage, std::cerr, files_read)) return false;
  *song = storage;
  return true;
}

bool RefuseOutputOverInput(std::string_view command, const std::string& output,
                           std::span<const std::string> inputs) {
  return songcmd::OutputIsNoInput(output, inputs, command, std::cerr);
}

}  // namespace exm
