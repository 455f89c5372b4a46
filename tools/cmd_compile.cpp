// exemusic compile: song text (and MIDI files) to a compiled song file.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "song_format/commands.h"
#include "song_format/compiler.h"

namespace exm {

const std::string_view kCompileUsage =
    "Usage: exemusic compile SONG.exms [--midi FILE]... -o SONG.exm\n"
    "Compiles a song text into a song file. Notes and controllers of MIDI files\n"
    "(formats 0 and 1) are added to the song's own.\n"
    "  -o, --output FILE   the song file to write (nothing is written on errors)\n"
    "  --midi FILE         import the notes and controllers of a Standard MIDI File\n"
    "  -h, --help          show this help\n";

int CompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  songcmd::Args a;
  if (std::string e = songcmd::ParseSongArgs(args, true, &a); !e.empty())
    return songcmd::UsageError(err, "compile", e);
  if (a.help) {
    out << kCompileUsage;
    return 0;
  }
  if (a.positionals.size() != 1)
    return songcmd::UsageError(err, "compile", "expected one song text to compile");
  if (a.output.empty()) return songcmd::UsageError(err, "compile", "missing -o SONG.exm");
  const std::string& source = a.positionals[0];
  std::vector<uint8_t> bytes;
  if (!songfmt::ReadWholeFile(source, &bytes)) {
    err << fmt::format("exemusic: {}: cannot read the file\n", source);
    return 2;
  }
  songfmt::CompileOptions options;
  options.file = source;
  options.base_dir = std::filesystem::path(source).parent_path().string();
  options.midi_files = a.midi;
  const songfmt::CompileResult result = songfmt::CompileSongSource(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!result.ok) {
    err << songfmt::FormatDiagnostics(result.errors);
    return 2;
  }
  if (const auto invalid = songfmt::ValidateCompiled(result, options)) {
    err << songfmt::FormatDiagnostic(*invalid);
    return 2;
  }
  const std::vector<uint8_t> file = WriteSongFile(result.song);
  return songcmd::WriteOutput(
             a.output, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
             out, err)
             ? 0
             : 1;
}

int CompileCommand(std::span<const std::string_view> args) {
  return CompileCommand(args, std::cout, std::cerr);
}

}  // namespace exm
