// exemusic compile: song text (and MIDI files) to a compiled song file.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "platform/files.h"
#include "song_format/compiler.h"
#include "tools/cli_args.h"
#include "tools/song_commands.h"

namespace exm {

// Printed as is on --help; the lines here document the options that ParseCompileArgs fills into
// CompileArgs.
const std::string_view kCompileUsage =
    "Usage: exemusic compile SONG.exms [--midi FILE]... -o SONG.exm\n"
    "Compiles a song text into a song file. Notes and controllers of MIDI files\n"
    "(formats 0 and 1) are added to the song's own.\n"
    "  -o, --output FILE   the song file to write (nothing is written on errors)\n"
    "  --midi FILE         import the notes and controllers of a Standard MIDI File\n"
    "  -h, --help          show this help\n";

// Each problem with the arguments, the song text, the compile or validation returns kExitUsage
// before anything is written; only a failed final write returns kExitFailure.
int CompileCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  CompileArgs a;
  if (auto error = ParseCompileArgs(args, &a)) return songcmd::UsageError(err, "compile", *error);
  if (a.help) {
    out << kCompileUsage;
    return kExitOk;
  }
  // The source and MIDI paths form the input list, so that -o can be refused when it names any of
  // them.
  std::vector<std::string> inputs = a.midi_paths;
  inputs.push_back(a.source_path);
  // This first check runs before any file is read; the check further down repeats it with the
  // files the compiler opened.
  if (!songcmd::OutputIsNoInput(a.output_path, inputs, "compile", err)) return kExitUsage;
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(a.source_path, &bytes, &error, kMaxSongBytes)) {
    err << fmt::format("exemusic: cannot read {}: {}\n", a.source_path, error);
    return kExitUsage;
  }
  // An empty file is reported on its own, before NotSongText looks at the content.
  if (bytes.empty()) {
    err << fmt::format("exemusic: {} is empty: not a song text\n", a.source_path);
    return kExitUsage;
  }
  if (const auto why = songcmd::NotSongText(bytes)) {
    err << fmt::format("exemusic: {}: not a song text ({})\n", a.source_path, *why);
    return kExitUsage;
  }
  songfmt::CompileOptions options;
  options.file = a.source_path;
  // Relative paths in the song text resolve from the source's directory; for a bare file name,
  // parent_path gives an empty string.
  options.base_dir = std::filesystem::path(a.source_path).parent_path().string();
  options.midi_files = a.midi_paths;
  // Every file the compiler reads through this callback is added to inputs, so the second output
  // check also covers those files; each read is capped at kMaxMidiBytes.
  options.read_file = [&inputs](const std::string& path, std::vector<uint8_t>* midi,
                                std::string* reason) {
    inputs.push_back(path);
    return ReadWholeFile(path, midi, reason, kMaxMidiBytes);
  };
  const songfmt::CompileResult result = songfmt::CompileSongSource(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!result.ok) {
    err << songfmt::FormatDiagnostics(result.errors);
    return kExitUsage;
  }
  // Validation runs only after a successful compile and yields at most one diagnostic.
  if (const auto invalid = songfmt::ValidateCompiled(result, options)) {
    err << songfmt::FormatDiagnostic(*invalid);
    return kExitUsage;
  }
  // Warnings are printed but never stop the command.
  err << songfmt::FormatDiagnostics(songfmt::CompileWarnings(result, options));
  // The input list has grown with every file read during the compile, so the output path is
  // checked again against all of them.
  if (!songcmd::OutputIsNoInput(a.output_path, inputs, "compile", err)) return kExitUsage;
  const std::vector<uint8_t> file = WriteSongFile(result.song);
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  return songcmd::WriteOutput(a.output_path, text, out, err) ? kExitOk : kExitFailure;
}

int CompileCommand(std::span<const std::string_view> args) {
  return CompileCommand(args, std::cout, std::cerr);
}

}  // namespace exm
