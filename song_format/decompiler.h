// The decompiler: any valid compiled song back to song text, in the explicit
// layout (word order, global flags, constant pools and stream blocks as they
// are), so that compiling the text gives the same bytes again.
#pragma once

#include <string>

#include "engine/song_file.h"

namespace exm::songfmt {

struct DecompileResult {
  bool ok = false;
  std::string text;
  std::string error;
};

DecompileResult DecompileSong(const Song& song);

// The node starts of a song's node area in word order, with each node's size in
// words; false when the node area cannot be walked (unknown kind, overrun).
struct NodeSpan {
  uint32_t word;
  int opcode;
  int inputs;
  int params;
};
bool WalkNodeArea(const Song& song, std::vector<NodeSpan>* nodes, std::string* error);

}  // namespace exm::songfmt
