/*
 * Builds two reports from a compiled Song: a plain-text summary and a Graphviz DOT picture. Each
 * starts by filling the opcode table and building a Graph, which walks the node area into
 * NodeSpans indexed by word and maps each voice manager word to the channel whose
 * ChannelInstruments node lists it. The summary counts nodes by kind, groups stream blocks by
 * channel and decodes each voice manager's packed parameter word. The picture groups each
 * manager's per-voice nodes into a cluster, folds idle default channels into one note, and draws
 * one edge per input.
 */
#include "song_format/song_report.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "engine/opcode_table.h"
#include "song_format/decompiler.h"
#include "song_format/event_image.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

struct Graph {
  std::vector<NodeSpan> nodes;
  std::map<uint32_t, const NodeSpan*> by_word;
  std::map<uint32_t, int> manager_channel;  // VoiceManager word -> channel

  explicit Graph(const Song& song) {
    std::string error;
    WalkNodeArea(song, &nodes, &error);
    // by_word holds pointers into nodes, so nodes must not grow or be reassigned after this line.
    for (const NodeSpan& n : nodes) by_word[n.word] = &n;
    // ChannelInstruments nodes sit back to back from this word, each taking 1 + inputs words, and
    // each input is a manager's word; the walk stops at the first missing word or other opcode,
    // and emplace keeps the first channel for a manager listed twice.
    uint32_t w = kFirstChannelInstrumentsWord;
    for (int ch = 0; ch < kChannelCount && by_word.count(w); ++ch) {
      const NodeSpan& n = *by_word[w];
      if (n.opcode != op::kChannelInstruments) break;
      for (int k = 0; k < n.inputs; ++k) manager_channel.emplace(song.graph[w + 1 + k], ch);
      w += 1 + n.inputs;
    }
  }
};

// Octave numbering puts key 60 at "c4" (60 % 12 = 0, 60 / 12 - 1 = 4) and key 0 at "c-1".
std::string key_name(int key) {
  static const char* kNames[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
  return fmt::format("{}{}", kNames[key % 12], key / 12 - 1);
}

}  // namespace

std::string SongInfoText(const Song& song) {
  InitOpcodeTable();
  const Graph graph(song);
  std::string out;
  const std::string title = PrintableText(song.meta("title"));
  const std::string author = PrintableText(song.meta("author"));
  out += fmt::format("title:      {}\n", title.empty() ? "(none)" : title);
  out += fmt::format("author:     {}\n", author.empty() ? "(none)" : author);
  const int32_t total = song.total_samples();
  // Frames are taken at 44100 per second, so 132300 frames print as "0:03.000".
  const double seconds = total / 44100.0;
  out += fmt::format("length:     {} frames ({}:{:06.3f})\n", total, static_cast<int>(seconds / 60),
                     std::fmod(seconds, 60.0));
  out += fmt::format("tempo:      {} beats per minute, blocks of {} frames\n",
                     FloatText(song.tempo()), song.samples_per_block());
  // A mono constant is one 32-bit float in two 16-bit words and a stereo one is two floats in four
  // words, hence the divisors.
  const uint32_t mono = (song.first_stereo_word - song.first_constant_word) / 2;
  const uint32_t stereo = (song.end_word - song.first_stereo_word) / 4;
  // The word just past end_word holds the arpeggio pattern count when the graph is that long;
  // otherwise zero is shown.
  const uint32_t patterns = song.end_word < song.graph.size() ? song.graph[song.end_word] : 0;
  out += fmt::format("graph:      {} words, node area of {} words, {} arpeggio patterns\n",
                     song.graph.size(), song.first_constant_word, patterns);
  out += fmt::format("constants:  {} mono, {} stereo\n", mono, stereo);

  std::map<std::string, std::pair<int, int>> kinds;
  for (const NodeSpan& n : graph.nodes) {
    // Keyed by opcode name, so rows print alphabetically; first counts global nodes, second
    // per-voice nodes.
    auto& c = kinds[OpcodeTable[n.opcode].name];
    (NodeWord{song.graph[n.word]}.is_global() ? c.first : c.second)++;
  }
  out += fmt::format("nodes:      {}\n  {:<22} {:>6} {:>9}\n", graph.nodes.size(), "kind", "global",
                     "per-voice");
  for (const auto& [name, c] : kinds)
    out += fmt::format("  {:<22} {:>6} {:>9}\n", name, c.first, c.second);

  out += "events:\n";
  std::map<int, std::vector<std::string>> per_channel;
  size_t total_events = 0;
  for (const StreamBlock& b : ReadStreamBlocks(song)) {
    if (b.events.empty()) continue;
    total_events += b.events.size();
    const int type = b.type();
    const std::string what = type == kStreamNoteOn    ? "note-on"
                             : type == kStreamNoteOff ? "note-off"
                             : type == kStreamController
                                 ? fmt::format("controller {}", b.controller())
                                 : fmt::format("type {}", type);
    // Channels print in ascending order, and within a channel blocks keep their stream order.
    per_channel[b.channel()].push_back(fmt::format("{} {}", b.events.size(), what));
  }
  if (per_channel.empty()) out += "  none\n";
  for (const auto& [ch, list] : per_channel) {
    std::string line;
    for (const std::string& s : list) line += (line.empty() ? "" : ", ") + s;
    out += fmt::format("  channel {:>2}: {}\n", ch, line);
  }
  if (total_events) out += fmt::format("  total: {}\n", total_events);

  out += "voice managers:\n";
  bool any = false;
  for (const NodeSpan& n : graph.nodes) {
    if (n.opcode != op::kVoiceManager || n.params < 2) continue;
    any = true;
    // The first two parameters form one 32-bit word, low half first: bits 0-7 low key, 8-15 high
    // key, 16-19 arpeggio mode, 20-23 octaves, 24-28 pattern, 29-30 voice count selector, 31
    // restart flag.
    const uint16_t* p = &song.graph[n.word + 1 + n.inputs];
    const uint32_t word = p[0] | (static_cast<uint32_t>(p[1]) << 16);
    const int low = word & 0xFF, high = (word >> 8) & 0xFF, arp = (word >> 16) & 0xF;
    const auto ch = graph.manager_channel.find(n.word);
    std::string line =
        fmt::format("  word {:>5} {}: keys {}..{}", n.word,
                    ch == graph.manager_channel.end() ? "(no channel)"
                                                      : fmt::format("channel {:>2}", ch->second),
                    low <= 127 ? key_name(low) : std::to_string(low),
                    high <= 127 ? key_name(high) : std::to_string(high));
    // The two-bit selector halves the voice count per step: 0 gives 64, 1 gives 32, 2 gives 16, 3
    // gives 8.
    line += fmt::format(", {} voices", 64 >> ((word >> 29) & 3));
    if (arp != 0) {
      static const char* kModes[4] = {"off", "up", "down", "chord"};
      line += fmt::format(", arpeggio {} over {} octaves with pattern {}{}",
                          arp < 4 ? kModes[arp] : "up", std::max(1u, (word >> 20) & 0xF),
                          (word >> 24) & 0x1F, word >> 31 ? ", restart on note-on" : "");
    }
    out += line + "\n";
  }
  if (!any) out += "  none\n";
  return out;
}

std::string SongGraphDot(const Song& song) {
  InitOpcodeTable();
  const Graph graph(song);
  const auto& g = song.graph;
  // Words in [first_constant_word, end_word) are constants, not nodes.
  auto is_constant = [&](uint32_t w) { return w >= song.first_constant_word && w < song.end_word; };
  auto constant_label = [&](uint32_t w) {
    auto value = [&](uint32_t at) {
      return FloatText(BitsFloat(g[at] | (static_cast<uint32_t>(g[at + 1]) << 16)));
    };
    // Words below first_stereo_word are mono; a stereo constant shows its two floats at w and w +
    // 2.
    if (w < song.first_stereo_word) return value(w);
    return fmt::format("({}, {})", value(w), value(w + 2));
  };

  // Per-voice nodes of each instrument: reachable from a manager's input 0
  // through per-voice words.
  std::map<uint32_t, uint32_t> cluster_of;  // node word -> manager word
  for (const NodeSpan& n : graph.nodes) {
    if (n.opcode != op::kVoiceManager || n.inputs < 1) continue;
    // Depth-first from the manager's input 0; stops at words that are not nodes, at global nodes
    // and at nodes already claimed, so a per-voice node reached from two managers joins the first
    // one in node order.
    std::function<void(uint32_t)> visit = [&](uint32_t w) {
      const auto it = graph.by_word.find(w);
      if (it == graph.by_word.end() || NodeWord{g[w]}.is_global() || cluster_of.count(w)) return;
      cluster_of[w] = n.word;
      for (int k = 0; k < it->second->inputs; ++k) visit(g[w + 1 + k]);
    };
    visit(g[n.word + 1]);
  }

  // Channels left at their default, ChannelRoot(ChannelInstruments(), constant),
  // that only a Sum reads clutter the picture: they are named in a note instead.
  std::set<uint32_t> read_by_other_than_sum;
  // Any word read by a node other than a Sum counts as used elsewhere, which keeps its channel
  // visible.
  for (const NodeSpan& n : graph.nodes) {
    if (n.opcode == op::kSum) continue;
    for (int k = 0; k < n.inputs; ++k) read_by_other_than_sum.insert(g[n.word + 1 + k]);
  }
  std::set<uint32_t> hidden;
  std::vector<int> idle_channels;
  // Walks the ChannelInstruments nodes back to back, as Graph does; the root's inputs 0 and 1 sit
  // at root + 1 and root + 2.
  for (uint32_t ch = 0, instruments = kFirstChannelInstrumentsWord; ch < kChannelCount; ++ch) {
    const uint32_t root = ChannelRootWord(static_cast<int>(ch));
    const int managers = NodeWord{g[instruments]}.input_count();
    if (managers == 0 && g[root + 1] == instruments && is_constant(g[root + 2]) &&
        !read_by_other_than_sum.count(root)) {
      hidden.insert(root);
      hidden.insert(instruments);
      idle_channels.push_back(static_cast<int>(ch));
    }
    instruments += 1 + managers;
  }

  std::string out =
      "digraph song {\n  rankdir=RL;\n  node [shape=box, fontname=\"Helvetica\", "
      "fontsize=10];\n  edge [fontsize=8];\n";
  if (!idle_channels.empty()) {
    std::string list;
    // Collapses consecutive channels: runs of three or more print as "a-b", runs of two as "a, b",
    // so 0,1,2,5,6,9 becomes "0-2, 5, 6, 9".
    for (size_t i = 0; i < idle_channels.size(); ++i) {
      size_t j = i;
      while (j + 1 < idle_channels.size() && idle_channels[j + 1] == idle_channels[j] + 1) ++j;
      if (!list.empty()) list += ", ";
      list += j > i + 1 ? fmt::format("{}-{}", idle_channels[i], idle_channels[j])
                        : std::to_string(idle_channels[i]);
      if (j == i + 1) list += ", " + std::to_string(idle_channels[j]);
      i = j;
    }
    out += fmt::format("  idle [shape=note, label=\"channels without instruments: {}\"];\n", list);
  }
  // DOT ids are "n" plus the node word; per-voice nodes are drawn with rounded boxes.
  auto node_line = [&](const NodeSpan& n) {
    const NodeWord word{g[n.word]};
    return fmt::format("n{} [label=\"{}\\n#{}\"{}];\n", n.word, OpcodeTable[n.opcode].name, n.word,
                       word.is_global() ? "" : ", style=rounded");
  };
  std::map<uint32_t, std::vector<const NodeSpan*>> clusters;
  for (const NodeSpan& n : graph.nodes) {
    if (hidden.count(n.word)) continue;
    const auto it = cluster_of.find(n.word);
    // Nodes outside every cluster are written at top level now; clustered ones are gathered so
    // each cluster is emitted as one block.
    if (it == cluster_of.end()) {
      out += "  " + node_line(n);
    } else {
      clusters[it->second].push_back(&n);
    }
  }
  // Clusters print in ascending manager word order.
  for (const auto& [manager, members] : clusters) {
    const auto ch = graph.manager_channel.find(manager);
    out += fmt::format(
        "  subgraph cluster_{} {{\n    label=\"instrument of VoiceManager #{}{}\";\n"
        "    style=filled; color=\"#e8eef8\";\n",
        manager, manager,
        ch == graph.manager_channel.end() ? "" : fmt::format(", channel {}", ch->second));
    for (const NodeSpan* n : members) out += "    " + node_line(*n);
    out += "  }\n";
  }
  for (const NodeSpan& n : graph.nodes) {
    if (hidden.count(n.word)) continue;
    for (int k = 0; k < n.inputs; ++k) {
      const uint32_t in = g[n.word + 1 + k];
      // Edges from hidden roots and instrument lists are dropped along with those nodes.
      if (hidden.count(in)) continue;
      // Each constant input gets its own plaintext node, named by reader word and input index, so
      // a shared constant is drawn once per use.
      if (is_constant(in)) {
        out += fmt::format(
            "  c{}_{} [shape=plaintext, label=\"{}\"];\n  c{}_{} -> n{} "
            "[label=\"{}\"];\n",
            n.word, k, constant_label(in), n.word, k, n.word, k);
      } else if (n.opcode == op::kVoiceManager && k == 0) {
        // A manager's input 0 is its per-voice subgraph, drawn as a dashed "voices" edge rather
        // than numbered.
        out += fmt::format("  n{} -> n{} [label=\"voices\", style=dashed];\n", in, n.word);
      } else {
        out += fmt::format("  n{} -> n{} [label=\"{}\"];\n", in, n.word, k);
      }
    }
  }
  out += "}\n";
  return out;
}

}  // namespace exm::songfmt
