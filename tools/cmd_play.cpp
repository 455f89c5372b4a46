// exemusic play [SONG]: the player, on the embedded song or a song file or
// text; with a range, solo, mute or --watch, listening for its author.
#include <functional>

#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sample_sources.h"
#include "player/engine_song.h"
#include "player/player.h"
#include "song/embedded_song.h"
#include "tools/audition.h"
#include "tools/command.h"

namespace exm {

namespace {

// fill_bar is true for the play command and false for the default player, and is passed to
// PlayerOptions.
int Play(std::span<const std::string_view> args, bool fill_bar) {
  PlayArgs play;
  if (auto done = ParseCommandArgs("play", kPlayUsage, ParsePlayArgs, args, &play)) return *done;
  if (auto error = UseSystemSampleSources(play.soundbank, play.speech))
    return UsageError("play", *error);

  Song storage;
  // The embedded song unless a path is given; the lambda at the end of this block replaces it and
  // returns the song that LoadSong pointed at.
  std::function<const Song&()> get_song = EmbeddedSong;
  if (play.song_path) {
    std::vector<std::string> inputs = {*play.song_path};
    // Checked once against the given path, then again after loading against every file the load
    // read.
    if (!RefuseOutputOverInput("play", play.output_path, inputs)) return kExitUsage;
    const Song* song = nullptr;
    if (!LoadSong(play.song_path, &storage, &song, &inputs)) return kExitUsage;
    if (!RefuseOutputOverInput("play", play.output_path, inputs)) return kExitUsage;
    get_song = [song]() -> const Song& { return *song; };
  }
  const bool output_to_stdout = IsStandardOutput(play.output_path);
  // A listen range, a solo or mute, or --watch goes to Audition instead of the plain player.
  if (play.listen.any() || play.watch) {
    AuditionOptions audition;
    audition.song_path = play.song_path;
    audition.listen = play.listen;
    audition.watch = play.watch;
    // Audition gets an output path only when one was given explicitly.
    if (play.output_given) audition.output_path = play.output_path;
    auto platform = MakeSystemPlatform(output_to_stdout);
    return Audition(*platform, get_song(), audition);
  }
  PlayerOptions options;
  options.output_path = play.output_path;
  options.precalc_ms = play.precalc_ms;
  options.fill_bar = fill_bar;
  auto platform = MakeSystemPlatform(output_to_stdout);
  // The thread count defaults to AvailableCores().
  auto engine =
      MakeEngineSong(get_song, play.threads.value_or(AvailableCores()), ThreadsOf(*platform));
  return PlayerMain(*platform, *engine, options);
}

}  // namespace

int PlayCommand(std::span<const std::string_view> args) { return Play(args, true); }

// Runs play with no arguments.
int DefaultPlayer() { return Play({}, false); }

}  // namespace exm
