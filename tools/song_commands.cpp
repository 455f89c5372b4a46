/*
 * Shared loading, writing and error helpers for the song commands. LoadSongOrText reads a file
 * once and passes the bytes to LoadSongBytes. LoadSongBytes uses IsCompiledSong and NotSongText to
 * choose between parsing a compiled song and compiling a song text through CompileSongText.
 * Failures print an "exemusic:" message to err and return false; UsageError returns kExitUsage.
 */
#include "tools/song_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "song_format/compiler.h"
#include "tools/cli_args.h"

namespace exm::songcmd {

bool LoadSongFile(const std::string& path, Song* song, std::ostream& err) {
  std::vector<uint8_t> bytes;
  std::string error;
  // Reading is capped at kMaxSongBytes, and a read failure and a parse failure get different
  // messages.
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
  // Only the first four bytes are compared, so shorter input is never a compiled song.
  return bytes.size() >= sizeof kMagic && std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin());
}

std::optional<std::string> NotSongText(std::span<const uint8_t> bytes) {
  // Only the first kTextSniffBytes bytes are judged, but a multibyte sequence that starts inside
  // them is checked against bytes past that limit too.
  const size_t end = std::min(bytes.size(), kTextSniffBytes);
  size_t k = 0;
  while (k < end) {
    const uint8_t b = bytes[k];
    if (b == 0) return fmt::format("byte {} is a NUL", k);
    if (b < 0x80) {
      ++k;
      continue;
    }
    // The length of the sequence and the range of its second byte, which rules
    // out overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    // Continuation bytes 80 to BF, and C0, C1 and F5 to FF, cannot start a sequence.
    if (length == 0) return fmt::format("byte {} (0x{:02X}) is not UTF-8", k, b);
    for (size_t n = 1; n < length; ++n) {
      // A sequence cut short by the end of the input is accepted.
      if (k + n >= bytes.size()) break;
      const uint8_t c = bytes[k + n];
      // For example, in E0 80 the second byte must be at least A0 after E0, so the error names
      // byte 0, the lead byte, rather than the bad continuation byte.
      if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
        return fmt::format("byte {} (0x{:02X}) is not UTF-8", k, b);
    }
    k += length;
  }
  return std::nullopt;
}

bool LoadSongBytes(const std::string& path, std::span<const uint8_t> bytes, Song* song,
                   std::ostream& err, std::vector<std::string>* files_read) {
  if (bytes.empty()) {
    err << fmt::format("exemusic: {} is empty: neither a song file nor a song text\n", path);
    return false;
  }
  const auto not_text = NotSongText(bytes);
  // The signature wins: bytes starting with it are parsed as a compiled song even when they are
  // valid text.
  if (!IsCompiledSong(bytes) && !not_text)
    return CompileSongText(path, bytes, song, err, files_read);
  if (files_read != nullptr) files_read->assign(1, path);
  std::string error;
  // A binary file without the signature gets one message that gives both reasons.
  if (!IsCompiledSong(bytes)) {
    error = fmt::format("not an exemusic song: no \"EXM1\" signature, and not a song text ({})",
                        *not_text);
  } else if (ParseSongFile(bytes, song, &error)) {
    return true;
  }
  err << fmt::format("exemusic: {}: {}\n", path, error);
  return false;
}

bool CompileSongText(const std::string& path, std::span<const uint8_t> text, Song* song,
                     std::ostream& err, std::vector<std::string>* files_read) {
  songfmt::CompileOptions options;
  options.file = path;
  options.base_dir = std::filesystem::path(path).parent_path().string();
  if (files_read != nullptr) {
    files_read->assign(1, path);
    // The hook is installed only when the caller wants the list; it records each file before
    // reading it under the MIDI size cap.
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
  // Compile errors stop the load first; a compiled result can still fail validation, which reports
  // a single diagnostic.
  if (const auto invalid = songfmt::ValidateCompiled(result, options)) {
    err << songfmt::FormatDiagnostic(*invalid);
    return false;
  }
  // Warnings go to err even on success, and the song is assigned only once nothing has failed.
  err << songfmt::FormatDiagnostics(songfmt::CompileWarnings(result, options));
  *song = result.song;
  return true;
}

bool LoadSongOrText(const std::string& path, Song* song, std::ostream& err,
                    std::vector<std::string>* files_read) {
  // Read once: a pipe or a FIFO gives its bytes only once.
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadWholeFile(path, &bytes, &error, kMaxSongBytes)) {
    err << fmt::format("exemusic: cannot read {}: {}\n", path, error);
    return false;
  }
  return LoadSongBytes(path, bytes, song, err, files_read);
}

bool WriteOutput(const std::string& path, std::string_view bytes, std::ostream& out,
                 std::ostream& err) {
  if (path == "-") {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Success on standard output is the stream's state, and nothing is printed on failure.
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
  // Returned so that a command can end with return UsageError(...).
  return kExitUsage;
}

}  // namespace exm::songcmd
