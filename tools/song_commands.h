// The exemusic commands that work on song files: compile, decompile, info and
// graph. Each takes the words after its command name and returns the exit code
// (tools/cli_args.h: 0 done, 1 an output could not be written, 2 bad arguments
// or invalid input). They take the streams they write to, so tests can run them.
// The one-argument forms write to the standard streams; they are the entries of
// the command table.
#pragma once

#include <cstdint>
#include <optional>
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

// Reads a compiled song file; on failure prints "exemusic: ..." with the
// system's reason or the song's first violation.
bool LoadSongFile(const std::string& path, Song* song, std::ostream& err);

// True when `bytes` start like a compiled song file.
bool IsCompiledSong(std::span<const uint8_t> bytes);

// How far into a file NotSongText looks.
constexpr size_t kTextSniffBytes = 4096;

// Why `bytes` cannot be a song text ("byte 12 is a NUL", "byte 0 (0xFF) is not
// UTF-8"), judged on the first kTextSniffBytes; nullopt when they can be.
std::optional<std::string> NotSongText(std::span<const uint8_t> bytes);

// Compiles a song text as `exemusic compile` does (MIDI files relative to the
// text's folder, then the engine's validation); on errors prints them exactly
// as compile prints them and returns false. `files_read`, when given, receives
// the text's path and every file the compiler read (imported MIDI files).
bool CompileSongText(const std::string& path, std::span<const uint8_t> text, Song* song,
                     std::ostream& err, std::vector<std::string>* files_read = nullptr);

// A song from the bytes of the file `path`: a compiled song file when they
// start with its signature or cannot be a song text (a binary file gets the
// signature's error, not one error per byte), otherwise a song text, compiled.
// An empty file is an error. On failure prints as LoadSongFile or as
// CompileSongText. `files_read` as for CompileSongText.
bool LoadSongBytes(const std::string& path, std::span<const uint8_t> bytes, Song* song,
                   std::ostream& err, std::vector<std::string>* files_read = nullptr);

// Reads the file `path` once (a pipe or a FIFO works) and loads it as
// LoadSongBytes does.
bool LoadSongOrText(const std::string& path, Song* song, std::ostream& err,
                    std::vector<std::string>* files_read = nullptr);

// Writes `bytes` to `path` so that a failed write leaves any earlier file as it
// was (platform/files.h). "-" writes to `out`.
bool WriteOutput(const std::string& path, std::string_view bytes, std::ostream& out,
                 std::ostream& err);

// True when `output` is none of `inputs`; otherwise prints the usage error
// that names both (the command must not write over what it reads).
bool OutputIsNoInput(const std::string& output, std::span<const std::string> inputs,
                     std::string_view command, std::ostream& err);

// Prints "exemusic: MESSAGE" and a pointer to the command's help; returns kExitUsage.
int UsageError(std::ostream& err, std::string_view command, std::string_view message);

}  // namespace songcmd
}  // namespace exm
