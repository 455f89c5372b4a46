// The song compiler: a song text (nodes, instruments, channels, constants,
// arpeggio patterns, attachments, note patterns and their arrangement, or
// explicit stream blocks) becomes a Song in the fixed layout the engine reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/song_file.h"
#include "song_format/diagnostics.h"

namespace exm::songfmt {

struct CompileOptions {
  std::string file = "<song>";          // the source's name in messages
  std::string base_dir;                 // where relative MIDI paths of the source start
  std::vector<std::string> midi_files;  // further MIDI files to import (--midi)
  // Reads a whole MIDI file: the song format reads no files itself, its caller
  // does (the tools read from disk up to kMaxMidiBytes). Returns false when it
  // cannot, with the reason when it knows one. Without it a song that imports
  // MIDI files does not compile.
  std::function<bool(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)>
      read_file;
};

// Where a node of the compiled song came from.
struct NodeOrigin {
  uint32_t word;
  SourceLoc loc;
  std::string label;
};

struct CompileResult {
  bool ok = false;
  Song song;
  std::vector<Diagnostic> errors;  // empty when ok
  std::vector<NodeOrigin> nodes;   // in word order
};

CompileResult CompileSongSource(std::string_view text, const CompileOptions& options);

// Runs the engine's validation on a compiled song. A message that names a node's
// word is placed at that node's source line.
std::optional<Diagnostic> ValidateCompiled(const CompileResult& result,
                                           const CompileOptions& options);

// The node kinds' warnings about a compiled, valid song (settings that divide
// by zero on every frame, for example), each at its node's source line.
std::vector<Diagnostic> CompileWarnings(const CompileResult& result, const CompileOptions& options);

}  // namespace exm::songfmt
