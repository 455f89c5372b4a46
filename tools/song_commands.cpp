#include "tools/song_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "song_format/compiler.h"
#include "tools/cli_args.h"

namespace exm::songcmd {

bool LoadSongFile(const std::string& path, Song* song, std::ostream& err) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(path, &bytes, &error, kMaxSongBytes)) {
    err << fmt::format("exemusic: cannot read {}: {}\n", path, error);
    return false;
  }
  if (!ParseSongFile(bytes, song, &error)) {
    err << fmt::format("exemusic: {}: {}\n", path, error);
    return false;
  }
  return true;
}

bool IsCompiledSong(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kMagic[] = {'E', 'X', 'M', '1'};
  return bytes.size() >= sizeof kMagic && std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin());
}

bool CompileSongText(const std::string& path, std::span<const uint8_t> text, Song* song,
                     std::ostream& err, std::vector<std::string>* files_read) {
  songfmt::CompileOptions options;
  options.file = path;
  options.base_dir = std::filesystem::path(path).parent_path().string();
  if (files_read != nullptr) {
    files_read->assign(1, path);
    options.read_file = [files_read](const std::string& file, std::vector<uint8_t>* bytes,
                                     std::string* error) {
      files_read->push_back(file);
      return ReadWholeFile(file, bytes, error, kMaxMidiBytes);
    };
  }
  const songfmt::CompileResult result = songfmt::CompileSongSource(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), options);
  if (!result.ok) {
    err << songfmt::FormatDiagnostics(result.errors);
    return false;
  }
  if (const auto invalid = songfmt::ValidateCompiled(result, options)) {
    err << songfmt::FormatDiagnostic(*invalid);
    return false;
  }
  err << songfmt::FormatDiagnostics(songfmt::CompileWarnings(result, options));
  *song = result.song;
  return true;
}

bool LoadSongOrText(const std::string& path, Song* song, std::ostream& err,
                    std::vector<std::string>* files_read) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(path, &bytes, &error, kMaxSongBytes) || IsCompiledSong(bytes)) {
    if (files_read != nullptr) files_read->assign(1, path);
    return LoadSongFile(path, song, err);
  }
  return CompileSongText(path, bytes, song, err, files_read);
}

bool WriteOutput(const std::string& path, std::string_view bytes, std::ostream& out,
                 std::ostream& err) {
  if (path == "-") {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }
  const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
  std::string error;
  if (!WriteFileReplacing(path, {&piece, 1}, &error)) {
    err << fmt::format("exemusic: cannot write {}: {}\n", path, error);
    return false;
  }
  return true;
}

bool OutputIsNoInput(const std::string& output, std::span<const std::string> inputs,
                     std::string_view command, std::ostream& err) {
  const auto input = OutputOverwritesInput(output, inputs);
  if (!input) return true;
  UsageError(
      err, command,
      output == *input
          ? fmt::format("the output {} is also the input; write to another file", output)
          : fmt::format("the output {} is the input {}; write to another file", output, *input));
  return false;
}

int UsageError(std::ostream& err, std::string_view command, std::string_view message) {
  err << fmt::format("exemusic: {}\nTry 'exemusic {} --help'.\n", message, command);
  return kExitUsage;
}

}  // namespace exm::songcmd
