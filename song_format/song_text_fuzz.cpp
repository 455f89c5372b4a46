// libFuzzer target of the song compiler: any text either compiles or is
// reported; a text that compiles decompiles to a text that compiles back to
// the same song file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "song_format/compiler.h"
#include "song_format/decompiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exm::songfmt::CompileOptions options;
  options.read_file = [](const std::string&, std::vector<uint8_t>*) { return false; };
  const auto first = exm::songfmt::CompileSongSource(text, options);
  if (!first.ok) return 0;
  const auto decompiled = exm::songfmt::DecompileSong(first.song);
  if (!decompiled.ok) std::abort();
  const auto second = exm::songfmt::CompileSongSource(decompiled.text, options);
  if (!second.ok || exm::WriteSongFile(second.song) != exm::WriteSongFile(first.song)) std::abort();
  return 0;
}
