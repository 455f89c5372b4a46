/*
 * Helpers the song commands share: ParseSongArgs fills Args from the words after a command name,
 * LoadSongFile reads and parses a compiled song, WriteOutput replaces a file only after a complete
 * write, and UsageError prints a message with the help hint and gives exit code 2.
 */
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "song_format/commands.h"
#include "song_format/compiler.h"

namespace exm::songcmd {

std::string ParseSongArgs(std::span<const std::string_view> args, bool allow_midi, Args* out) {
  bool options_done = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    // Consumes the next word by advancing k, so the loop skips it; nullopt when the option is the
    // last word.
    auto value = [&]() -> std::optional<std::string> {
      if (k + 1 >= args.size()) return std::nullopt;
      return std::string(args[++k]);
    };
    // Everything after "--", an empty word, a word not starting with '-', or "-" alone is a
    // positional.
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      out->positionals.emplace_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "-h" || a == "--help") {
      out->help = true;
    } else if (a == "-o" || a == "--output") {
      const auto v = value();
      if (!v) return fmt::format("option {} needs a file name", a);
      out->output = *v;
    } else if (a.rfind("--output=", 0) == 0) {
      // 9 is the length of "--output="; "--output=" alone sets an empty output.
      out->output = std::string(a.substr(9));
    } else if (allow_midi && a == "--midi") {
      const auto v = value();
      if (!v) return "option --midi needs a file name";
      out->midi.push_back(*v);
    } else if (allow_midi && a.rfind("--midi=", 0) == 0) {
      out->midi.emplace_back(a.substr(7));
    } else {
      return fmt::format("unknown option '{}'", a);
    }
  }
  return {};
}

bool LoadSongFile(const std::string& path, Song* song, std::ostream& err) {
  std::vector<uint8_t> bytes;
  if (!songfmt::ReadWholeFile(path, &bytes)) {
    err << fmt::format("exemusic: {}: cannot read the file\n", path);
    return false;
  }
  std::string error;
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
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Checked after close so that a failed flush counts too; the partial temporary is removed.
    if (!file) {
      std::remove(temporary.c_str());
      err << fmt::format("exemusic: {}: cannot write the file\n", path);
      return false;
    }
  }
  // The target is touched only by this rename, so a failed write leaves any existing file as it
  // was.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    err << fmt::format("exemusic: {}: cannot write the file\n", path);
    return false;
  }
  return true;
}

int UsageError(std::ostream& err, std::string_view command, const std::string& message) {
  err << fmt::format("exemusic: {}\nTry 'exemusic {} --help'.\n", message, command);
  return 2;
}

}  // namespace exm::songcmd
