// What every exemusic command shares: its entry signature, song loading and
// the usage-error convention.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/song_file.h"
#include "tools/cli_args.h"

namespace exm {

// A command's entry: `args` are the words after the command name; the result
// is the process exit code.
using CommandFunction = int (*)(std::span<const std::string_view> args);

#define EXM_COMMAND(name, function, summary) int function(std::span<const std::string_view> args);
#include "tools/commands.inc"
#undef EXM_COMMAND

// The program run without arguments: the player on the embedded song, its
// marks drawn by the player's own rule (`play` fills the bar to the end).
int DefaultPlayer();

// Prints "exemusic: <message>" and a pointer to the command's help on stderr;
// returns kExitUsage.
int UsageError(std::string_view command, std::string_view message);

// Prints "exemusic: <message>" on stderr and returns `exit_code`.
int Fail(int exit_code, std::string_view message);

// Loads a song file or a song text (the content decides; a text is compiled),
// or the embedded song without a path. On failure prints the reason (the path
// and the system's reason, the song's first violation, or the compiler's
// messages as `exemusic compile` prints them) and returns false.
bool LoadSong(const std::optional<std::string>& path, Song* storage, const Song** song,
              std::vector<std::string>* files_read = nullptr);

// False, after the usage error, when `output` is one of the files in `inputs`.
bool RefuseOutputOverInput(std::string_view command, const std::string& output,
                           std::span<const std::string> inputs);

// Parses the arguments with `parse`, answers --help with `usage`, and reports
// a parse error as a usage error. Returns an exit code when the command is done.
template <typename Args, typename Parse>
std::optional<int> ParseCommandArgs(std::string_view command, std::string_view usage, Parse parse,
                                    std::span<const std::string_view> args, Args* out) {
  if (auto error = parse(args, out)) return UsageError(command, *error);
  if (out->help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return kExitOk;
  }
  return std::nullopt;
}

}  // namespace exm
