/*
 * Runs the song source through tokenizer, parser, graph layout and event building, all reporting
 * into one Messages, and keeps each node's word, source location and label alongside the Song.
 * ValidateCompiled and CompileWarnings use those origins to place engine messages and node-kind
 * warnings at source lines.
 */
#include "song_format/compiler.h"

#include <fmt/format.h>

#include <regex>

#include "engine/opcode_table.h"
#include "song_format/events.h"
#include "song_format/formula_code.h"
#include "song_format/layout.h"
#include "song_format/lexer.h"
#include "song_format/parser.h"

namespace exm::songfmt {

// Four phases: tokens, statements, the graph's layout, the events. Each phase
// runs only when the ones before it found no error.
CompileResult CompileSongSource(std::string_view text, const CompileOptions& options) {
  InitOpcodeTable();
  Messages messages(options.file);
  const std::vector<Token> tokens = Tokenize(text, &messages);
  SongSource source = ParseSongText(tokens, &messages);
  Song song;
  song.metadata = source.metadata;
  // Events are built only when parsing reported no error and the layout succeeded.
  if (messages.ok() && LayOutGraph(&source, &messages, &song))
    BuildEvents(source, options, &messages, &song);
  CompileResult result;
  result.errors = messages.all();
  result.ok = messages.ok();
  // On failure the result holds a default Song and no node origins.
  if (result.ok) {
    result.song = std::move(song);
    for (const NodeDef& n : source.nodes) result.nodes.push_back({n.word, n.loc, n.label});
  }
  return result;
}

std::optional<Diagnostic> ValidateCompiled(const CompileResult& result,
                                           const CompileOptions& options) {
  const auto message = ValidateSong(result.song);
  if (!message) return std::nullopt;
  Diagnostic d{options.file, {}, -1, *message, ""};
  static const std::regex kWord("^word ([0-9]+):");
  std::smatch m;
  if (std::regex_search(*message, m, kWord)) {
    const uint32_t w = static_cast<uint32_t>(std::stoul(m[1]));
    // A message such as "word 84: ..." is placed at the last node origin with that word and a
    // positive line; without a match the location stays empty.
    for (const NodeOrigin& n : result.nodes)
      if (n.word == w && n.loc.line > 0) d.loc = n.loc;
  }
  if (message->find("not supported by this engine") != std::string::npos)
    d.hint = "this node kind is not built into the engine yet";
  return d;
}

std::vector<Diagnostic> CompileWarnings(const CompileResult& result,
                                        const CompileOptions& options) {
  InitOpcodeTable();
  const Song& song = result.song;
  GraphView view(song);
  // The view learns where each node starts from the origins before node_size is asked below.
  for (const NodeOrigin& n : result.nodes) view.mutable_node_starts().push_back(n.word);
  std::vector<Diagnostic> warnings;
  for (const NodeOrigin& n : result.nodes) {
    const NodeWord word{song.graph[n.word]};
    const KindInfo& kind = OpcodeTable[word.opcode()];
    if (kind.desc == nullptr || kind.desc->warn == nullptr) continue;
    const uint32_t inputs = word.input_count();
    const std::span<const uint16_t> graph(song.graph);
    // Inputs are the words after the node word, and the rest of node_size is its parameters:
    // node_size 5 with 2 inputs leaves 2 parameter words.
    const NodeImage image{view, n.word, word, graph.subspan(n.word + 1, inputs),
                          graph.subspan(n.word + 1 + inputs, view.node_size(n.word) - 1 - inputs)};
    std::string message = kind.desc->warn(image);
    if (message.empty()) continue;
    warnings.push_back(
        {options.file, n.loc, -1,
         fmt::format("{}{}: {}", n.label.empty() ? "" : n.label + ": ", kind.name, message), "",
         true});
  }
  return warnings;
}

}  // namespace exm::songfmt
