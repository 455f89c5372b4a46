// What the parser gathers from a song text, before layout: nodes with their
// unresolved inputs and parameter clauses, constants, instruments, arpeggio
// patterns, attachments, note patterns and their placements, explicit stream
// blocks, MIDI sources and the song's settings. The layout and the events
// phases read it; the layout resolves inputs and assigns words in place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/song_file.h"
#include "song_format/diagnostics.h"
#include "song_format/event_image.h"
#include "song_format/kind_params.h"

namespace exm::songfmt {

struct Input {
  enum Kind { kRef, kNode, kMono, kStereo } kind = kRef;
  std::string name;
  int node = -1;  // kNode: inline node
  uint32_t bits[2] = {0, 0};
  SourceLoc loc;
  int target_node = -1;   // resolved
  int target_const = -1;  // resolved
};

struct NodeDef {
  std::string label;  // empty for inline nodes
  std::string scope;  // instrument name
  int channel = -1;
  int opcode = -1;
  int global = -1;  // -1: by context
  std::vector<Input> inputs;
  std::vector<Clause> clauses;
  SourceLoc loc;
  bool is_global = true;
  uint32_t word = 0;
  std::vector<uint16_t> params;
};

struct ConstDef {
  std::string label;
  bool stereo = false;
  uint32_t bits[2] = {0, 0};
  SourceLoc loc;
  uint32_t word = 0;
};

struct ArpDef {
  std::string name;
  std::vector<uint16_t> words;  // kPatternWords
  SourceLoc loc;
};

struct AttachDef {
  std::string ref;
  std::string scope;
  std::string bytes;
  int fill = 0;
  SourceLoc loc;
};

struct PatternItem {
  bool controller = false;
  int number = 0;      // key or controller
  int value = -1;      // velocity or controller value; -1 = pattern default
  double length = -1;  // in steps; -1 = one step
  SourceLoc loc;
};

struct PatternDef {
  std::string name;
  double step = 0.25;  // beats per step
  int velocity = 100;
  double length = -1;  // beats; -1 = steps x step
  std::vector<std::vector<PatternItem>> steps;
  SourceLoc loc;
};

struct Placement {
  int channel = 0;
  std::string pattern;
  double at = 0;
  int times = 1;
  int transpose = 0;
  double every = -1;
  SourceLoc loc;
};

struct ExplicitStream {
  StreamBlock block;
  SourceLoc loc;
};

struct Instrument {
  std::string name;
  SourceLoc loc;
  std::vector<int> nodes;
};

struct SongSource {
  std::vector<NodeDef> nodes;
  std::map<std::string, int> labels;           // "label" or "instrument.label"
  std::map<std::string, int> constant_labels;  // into constants
  std::vector<ConstDef> constants;
  std::vector<Instrument> instruments;
  std::vector<ArpDef> arps;
  std::vector<AttachDef> attachments;
  std::vector<PatternDef> patterns;
  std::vector<Placement> placements;
  std::vector<ExplicitStream> streams;
  std::vector<std::pair<std::string, SourceLoc>> midi_sources;
  std::vector<std::pair<std::string, std::string>> metadata;
  bool explicit_layout = false;
  SourceLoc explicit_loc;
  std::optional<float> tempo;
  SourceLoc tempo_loc;
  std::optional<int64_t> length;
  int32_t block = 64;
};

}  // namespace exm::songfmt
