#include "tools/song_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "tools/cli_args.h"

namespace exm::songcmd {

bool LoadSongFile(const std::string& path, Song* song, std::ostream& err) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(path, &bytes, &error)) {
    err << fmt::format("exemusic: cannot read {}: {}\n", path, error);
    return false;
  }
  if (!ParseSongFile(bytes, song, &error)) {
    err << fmt::format("exemusic: {}: {}\n", path, error);
    return false;
  }
  return true;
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

int UsageError(std::ostream& err, std::string_view command, std::string_view message) {
  err << fmt::format("exemusic: {}\nTry 'exemusic {} --help'.\n", message, command);
  return kExitUsage;
}

}  // namespace exm::songcmd
