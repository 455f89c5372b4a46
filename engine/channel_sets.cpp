/*
 * Works out which channels of a song's graph image can render apart and in what order the master
 * section reaches them, without building any node. PlanChannelSets first walks down from each
 * channel's root and instruments words to mark which channels own each node word. A union-find
 * then merges channels that share a node, read each other's controllers or draw noise. Finally it
 * walks the unowned master section from word 0 in each kind's pull order, recording every owned
 * node it reaches. The first condition the plan cannot allow becomes serial_reason, and later ones
 * are dropped.
 */
#include "engine/channel_sets.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <span>

#include "engine/opcode_table.h"
#include "engine/song_layout.h"

namespace exm {
namespace {

// Voices a voice subgraph's words count for in a set's weight.
constexpr int kVoicesPerWeight = 4;

// Read-only view of the node words below first_constant_word; a node is its word, then its input
// words, then its parameters.
class Graph {
 public:
  explicit Graph(const Song& song) : song_(song) {}
  uint32_t nodes_end() const { return song_.first_constant_word; }
  bool is_node(uint32_t w) const { return w < nodes_end(); }
  NodeWord word(uint32_t w) const { return NodeWord{song_.graph[w]}; }
  int inputs(uint32_t w) const { return word(w).input_count(); }
  uint32_t input(uint32_t w, int k) const { return song_.graph[w + 1 + k]; }
  // The span starts at the node's first parameter but runs to the end of the node words, so each
  // kind's callback reads only as many entries as it needs.
  std::span<const uint16_t> params(uint32_t w) const {
    const size_t first = w + 1 + inputs(w);
    return std::span<const uint16_t>(song_.graph).subspan(first, nodes_end() - first);
  }
  const KindInfo& kind(uint32_t w) const { return OpcodeTable[word(w).opcode()]; }
  std::string name(uint32_t w) const { return fmt::format("{} at word {}", kind(w).name, w); }

  const KindDesc* desc(uint32_t w) const { return kind(w).desc; }
  // True when the node's tick may take values from the shared random sequence.
  bool draws(uint32_t w) const {
    const KindDesc* d = desc(w);
    return d != nullptr && d->draws_noise != nullptr && d->draws_noise(params(w));
  }
  // The controller-table entry the node reads, or -1.
  int controller_entry(uint32_t w) const {
    const KindDesc* d = desc(w);
    return d != nullptr && d->reads_controller != nullptr ? d->reads_controller(params(w)) : -1;
  }
  // True when the node reads more of input k's node than its output.
  bool reads_fields(uint32_t w, int k) const {
    const KindDesc* d = desc(w);
    return d != nullptr && d->reads_input_fields == k;
  }

 private:
  const Song& song_;
};

// Union-find over the sixteen channels.
struct ChannelUnion {
  int parent[kChannelCount];
  ChannelUnion() { std::iota(parent, parent + kChannelCount, 0); }
  // Path halving: each step points c at its grandparent, which keeps chains short across repeated
  // finds.
  int find(int c) {
    while (parent[c] != c) c = parent[c] = parent[parent[c]];
    return c;
  }
  // Joins every channel of `mask`; true when two sets became one.
  bool join(uint16_t mask) {
    bool joined = false;
    int first = -1;
    for (int c = 0; c < kChannelCount; ++c) {
      if (((mask >> c) & 1) == 0) continue;
      if (first < 0) {
        first = c;
        continue;
      }
      const int a = find(first), b = find(c);
      if (a != b) {
        // The lower channel always becomes the root, so every set's root is its lowest channel;
        // the set numbering in PlanChannelSets relies on this.
        parent[std::max(a, b)] = std::min(a, b);
        joined = true;
      }
    }
    return joined;
  }
};

std::vector<int> Channels(uint16_t mask) {
  std::vector<int> channels;
  for (int c = 0; c < kChannelCount; ++c)
    if ((mask >> c) & 1) channels.push_back(c);
  return channels;
}

// Whether the tick of a stamped kind pulls input k before it computes.
bool Pulls(const KindInfo& kind, int k) {
  // A kind with last_to_first pulls every input; otherwise it pulls only the first `first_inputs`.
  return kind.pull.last_to_first || k < kind.pull.first_inputs;
}

}  // namespace

std::string ChannelList(const std::vector<int>& channels) {
  std::string text;
  for (size_t k = 0; k < channels.size(); ++k) {
    // With three channels, the separators are ", " before the second and " and " before the last,
    // giving "0, 1 and 2".
    if (k > 0) text += k + 1 == channels.size() ? " and " : ", ";
    text += std::to_string(channels[k]);
  }
  return text;
}

// A linear search over every set; returns -1 for a channel in none of them.
int ChannelSetPlan::set_of(int channel) const {
  for (size_t s = 0; s < sets.size(); ++s) {
    const std::vector<int>& c = sets[s].channels;
    if (std::find(c.begin(), c.end(), channel) != c.end()) return static_cast<int>(s);
  }
  return -1;
}

ChannelSetPlan PlanChannelSets(const Song& song) {
  InitOpcodeTable();
  const Graph g(song);
  ChannelSetPlan plan;
  const uint32_t n = g.nodes_end();

  // The channels that own each node word, and the words a voice copies.
  std::vector<uint16_t> owners(n, 0);
  std::vector<uint8_t> per_voice(n, 0);
  std::vector<uint32_t> stack;
  // Each channel is walked on its own, so a word reached from two channels carries both bits.
  // Constant words and words this channel has already marked stop the walk, which also keeps
  // cycles from looping.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const uint16_t bit = static_cast<uint16_t>(1u << ch);
    stack = {ChannelRootWord(ch), ChannelInstrumentsWord(song.graph, ch)};
    while (!stack.empty()) {
      const uint32_t w = stack.back();
      stack.pop_back();
      if (!g.is_node(w) || (owners[w] & bit) != 0) continue;
      owners[w] |= bit;
      // Only non-global words count as per-voice, and each of them weighs kVoicesPerWeight below.
      if (!g.word(w).is_global()) per_voice[w] = 1;
      for (int k = 0; k < g.inputs(w); ++k) stack.push_back(g.input(w, k));
    }
  }

  ChannelUnion sets;
  uint16_t drawing = 0;
  for (uint32_t w = 0; w < n; ++w) {
    if (owners[w] == 0) continue;
    // A line is added only when the join actually merges two sets, so a reason that is already
    // covered adds nothing.
    if (std::popcount(owners[w]) > 1 && sets.join(owners[w])) {
      plan.joins.push_back(
          fmt::format("channels {} share the {}", ChannelList(Channels(owners[w])), g.name(w)));
    }
    if (const int read = g.controller_entry(w); read >= 0) {
      const auto entry = static_cast<uint32_t>(read);
      // The entry is channel * kControllers + controller; with 128 controllers, entry 300 reads
      // channel 2's controller 44.
      const int source = static_cast<int>(entry / kControllers);
      const uint16_t both = static_cast<uint16_t>(owners[w] | (1u << source));
      if ((owners[w] >> source & 1) == 0 && sets.join(both)) {
        plan.joins.push_back(fmt::format("the {} of channel {} reads channel {}'s controller {}",
                                         g.name(w), ChannelList(Channels(owners[w])), source,
                                         entry % kControllers));
      }
    }
    if (g.draws(w)) drawing |= owners[w];
  }
  // Every channel that draws goes into one set, because they all share the one random sequence.
  if (std::popcount(drawing) > 1 && sets.join(drawing)) {
    plan.joins.push_back(fmt::format("channels {} draw from the shared random sequence",
                                     ChannelList(Channels(drawing))));
  }

  // The sets, by their lowest channel.
  int set_index[kChannelCount];
  // Since a root is its set's lowest channel, it comes before every other member in this loop, so
  // set_index[root] is already assigned when a later channel looks it up.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const int root = sets.find(ch);
    if (root == ch) {
      set_index[ch] = static_cast<int>(plan.sets.size());
      plan.sets.emplace_back();
    } else {
      set_index[ch] = set_index[root];
    }
    plan.sets[set_index[ch]].channels.push_back(ch);
  }
  // After the joins, all owners of a word are in one set, so its lowest owner bit names that set.
  auto set_of_word = [&](uint32_t w) { return set_index[std::countr_zero(owners[w])]; };
  for (uint32_t w = 0; w < n; ++w) {
    if (owners[w] != 0) plan.sets[set_of_word(w)].weight += per_voice[w] ? kVoicesPerWeight : 1;
  }

  auto serial = [&](std::string reason) {
    if (plan.serial_reason.empty()) plan.serial_reason = std::move(reason);
  };
  // Reaching the root word from a channel means that channel depends on the master output itself.
  if (owners[kRootWord] != 0) {
    serial(fmt::format("channel {} reads the master output",
                       ChannelList(Channels(owners[kRootWord]))));
  }

  // The master section's pull, as its ticks make it in every frame: each node
  // computes once, pulling its inputs in its kind's order; a set's node is
  // ticked wherever the pull reaches it.
  std::vector<uint8_t> visited(n, 0);
  // Enters a node of the master section: checks it and lists the inputs it
  // pulls, in its order.
  auto enter = [&](uint32_t w, std::vector<uint32_t>& pulls) {
    const KindInfo& kind = g.kind(w);
    const int count = g.inputs(w);
    if (g.draws(w) && drawing != 0) {
      serial(
          fmt::format("the master section's {} and channels {} draw from the shared random "
                      "sequence",
                      g.name(w), ChannelList(Channels(drawing))));
    }
    if (const int entry = g.controller_entry(w); entry >= 0) {
      plan.master_controllers.push_back(static_cast<uint32_t>(entry));
    }
    // A kind with inputs but no compute function ticks its inputs itself, so its pull order cannot
    // be traced here and none of its inputs are listed.
    if (kind.compute == nullptr && count > 0) {
      serial(fmt::format("the master section holds the {}, whose tick pulls its inputs its own way",
                         g.name(w)));
      return;
    }
    for (int k = 0; k < count; ++k) {
      const uint32_t in = g.input(w, k);
      if (!g.is_node(in) || owners[in] == 0) continue;
      plan.master_reads.push_back({w, k});
      const std::string source =
          fmt::format("channel {}'s {}", ChannelList(Channels(owners[in])), g.name(in));
      // If the kind does not pull an owned input before it computes, it would read that node's
      // output without a tick from this frame.
      if (!kind.pull.stamped || !Pulls(kind, k)) {
        serial(fmt::format("the master section's {} reads {} without computing it", g.name(w),
                           source));
      } else if (g.reads_fields(w, k)) {
        serial(fmt::format("the master section's {} plays a sample of {}", g.name(w), source));
      }
    }
    // Kinds that are not stamped list no pulls, so the walk does not go below them.
    if (!kind.pull.stamped) return;
    if (kind.pull.last_to_first) {
      for (int k = count - 1; k >= 0; --k) pulls.push_back(g.input(w, k));
    } else {
      for (int k = 0; k < std::min<int>(kind.pull.first_inputs, count); ++k)
        pulls.push_back(g.input(w, k));
    }
  };
  // Depth first without recursion (graphs may nest deeply): each frame holds a
  // node's pulls and how many are done.
  struct Frame {
    std::vector<uint32_t> pulls;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  auto reach = [&](uint32_t w) {
    if (!g.is_node(w)) return;
    if (owners[w] != 0) {
      // An owned node is recorded each time it is reached, with no visited check, because `calls`
      // keeps one entry per tick; the walk does not go into the set's own nodes.
      plan.sets[set_of_word(w)].calls.push_back(w);
      return;
    }
    if (visited[w]) return;
    visited[w] = 1;
    frames.emplace_back();
    enter(w, frames.back().pulls);
  };
  reach(kRootWord);
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.pulls.size()) {
      frames.pop_back();
      continue;
    }
    // The next pull is taken before reach may push a new frame, so inputs are visited in the
    // kind's order, depth first, as the ticks reach them.
    reach(top.pulls[top.next++]);
  }
  // `entries` keeps the first time each node appears in `calls`, in the same order.
  for (ChannelSetPlan::Set& set : plan.sets) {
    for (uint32_t w : set.calls)
      if (std::find(set.entries.begin(), set.entries.end(), w) == set.entries.end())
        set.entries.push_back(w);
  }
  // Duplicate controller reads from several master nodes are reduced to one entry each.
  std::sort(plan.master_controllers.begin(), plan.master_controllers.end());
  plan.master_controllers.erase(
      std::unique(plan.master_controllers.begin(), plan.master_controllers.end()),
      plan.master_controllers.end());

  // With a single set, every channel renders together and there is nothing to run in parallel.
  if (plan.sets.size() == 1) serial("every channel is in one set");
  return plan;
}

}  // namespace exm
