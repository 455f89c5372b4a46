// The exemusic commands that work on song files: compile, decompile, info and
// graph. Each takes the words after its command name and returns the exit code
// (0 done, 1 an output could not be written, 2 bad arguments or invalid input).
// The one-argument forms write to the standard streams; they are the entries of
// the command table.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/song_file.h"

namespace exm {

int CompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int CompileCommand(std::span<const std::string_view> args);
int DecompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int DecompileCommand(std::span<const std::string_view> args);
int InfoCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int InfoCommand(std::span<const std::string_view> args);
int GraphCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int GraphCommand(std::span<const std::string_view> args);

extern const std::string_view kCompileUsage;
extern const std::string_view kDecompileUsage;
extern const std::string_view kInfoUsage;
extern const std::string_view kGraphUsage;

namespace songcmd {

// Arguments of the song commands: positionals, "-o FILE"/"--output FILE", and
// repeated "--midi FILE". Returns an error message or an empty string.
struct Args {
  std::vector<std::string> positionals;
  std::string output;
  std::vector<std::string> midi;
  bool help = false;
};
std::string ParseSongArgs(std::span<const std::string_view> args, bool allow_midi, Args* out);

// Reads a compiled song file; on failure prints "exemusic: PATH: message".
bool LoadSongFile(const std::string& path, Song* song, std::ostream& err);

// Writes `bytes` to `path` through a temporary file, so that a failed write
// leaves no partial output. "-" writes to `out`.
bool WriteOutput(const std::string& path, std::string_view bytes, std::ostream& out,
                 std::ostream& err);

int UsageError(std::ostream& err, std::string_view command, const std::string& message);

}  // namespace songcmd
}  // namespace exm
