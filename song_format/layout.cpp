/*
 * Turns a parsed song source into the flat image of 16-bit words in song->graph. run resolves
 * every input reference and fixes the node order: under the authoring layout the root comes first,
 * then each channel's ChannelRoot and ChannelInstruments; under an explicit layout the source
 * order is kept. It then encodes parameters, checks input counts and the global/per-voice rule,
 * and gives each node a word index. Literal inputs are pooled into mono and stereo constants
 * placed after the nodes, and the image ends with the arpeggio patterns and the attachments.
 * Between stages run stops once messages reports an error, so later stages can rely on resolved
 * targets.
 */
#include "song_format/layout.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "engine/opcode_table.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

// Works on the source in place. It appends default nodes and pooled constants to src_, and writes
// word indices and resolved targets into its nodes. LayOutGraph builds one for each call.
class Layout {
 public:
  Layout(SongSource* source, Messages* messages, Song* song)
      : src_(*source), messages_(messages), song_(song) {}

  // Linear search. The first instrument with the name wins, and -1 means none matched.
  int find_instrument(const std::string& name) const {
    for (size_t k = 0; k < src_.instruments.size(); ++k)
      if (src_.instruments[k].name == name) return static_cast<int>(k);
    return -1;
  }

  // The VoiceRoot that tops an instrument, or -1 with a message.
  int instrument_root(int inst, SourceLoc loc) {
    // Collects the VoiceRoots among the instrument's nodes. Exactly one is accepted; zero or
    // several are reported, each case with its own hint.
    std::vector<int> roots;
    for (int n : src_.instruments[inst].nodes)
      if (src_.nodes[n].opcode == op::kVoiceRoot) roots.push_back(n);
    if (roots.size() == 1) return roots[0];
    messages_->error(
        loc,
        fmt::format("instrument '{}' has {} VoiceRoot nodes", src_.instruments[inst].name,
                    roots.size()),
        roots.empty()
            ? "an instrument is topped by a VoiceRoot(signal, amplitude, alive)"
            : fmt::format("name one of them, e.g. {}.LABEL", src_.instruments[inst].name));
    return -1;
  }

  // For kNode the parser's node index is taken as it is; mono and stereo literals are left alone
  // here and pooled later by constant_word. A reference tries, in this order: the label in the
  // owner's instrument scope ("scope.name"), a global label, a constant label, an instrument name
  // (giving its single VoiceRoot), then "chN". So a scoped label shadows a global one of the same
  // name.
  void resolve_input(const NodeDef& owner, Input* in) {
    if (in->kind == Input::kNode) {
      in->target_node = in->node;
      return;
    }
    if (in->kind != Input::kRef) return;
    const std::string& name = in->name;
    if (!owner.scope.empty()) {
      const auto it = src_.labels.find(owner.scope + "." + name);
      if (it != src_.labels.end()) {
        in->target_node = it->second;
        return;
      }
    }
    if (const auto it = src_.labels.find(name); it != src_.labels.end()) {
      in->target_node = it->second;
      return;
    }
    if (const auto it = src_.constant_labels.find(name); it != src_.constant_labels.end()) {
      in->target_const = it->second;
      return;
    }
    if (const int inst = find_instrument(name); inst >= 0) {
      in->target_node = instrument_root(inst, in->loc);
      return;
    }
    // Needs at least one character after "ch". For example, "ch3" parses as 3 and resolves only if
    // channel_root_[3] was set by fixed_layout, so this form never resolves under an explicit
    // layout.
    if (!src_.explicit_layout && name.size() >= 3 && name.substr(0, 2) == "ch") {
      const auto ch = ParseIntegerText(name.substr(2));
      if (ch && *ch >= 0 && *ch < kChannelCount && channel_root_[*ch] >= 0) {
        in->target_node = channel_root_[*ch];
        return;
      }
    }
    // On failure no target is set, and the error suggests the closest of all labels, constant
    // labels and instrument names.
    std::vector<std::string> names;
    for (const auto& [label, index] : src_.labels) names.push_back(label);
    for (const auto& [label, index] : src_.constant_labels) names.push_back(label);
    for (const Instrument& i : src_.instruments) names.push_back(i.name);
    const std::string close = ClosestName(name, names);
    messages_->error(in->loc, fmt::format("unknown label '{}'", name),
                     close.empty() ? "" : fmt::format("did you mean '{}'?", close));
  }

  // Default nodes are global and have no clauses. They go to the end of src_.nodes, and the return
  // value is their index there.
  int add_default_node(int opcode, std::vector<Input> inputs, int channel) {
    NodeDef n;
    n.opcode = opcode;
    n.inputs = std::move(inputs);
    n.channel = channel;
    n.global = 1;
    src_.nodes.push_back(std::move(n));
    return static_cast<int>(src_.nodes.size()) - 1;
  }

  // A float literal input, stored as its 32-bit pattern in the first lane.
  Input mono_input(float v) {
    Input in;
    in.kind = Input::kMono;
    in.bits[0] = FloatBits(v);
    return in;
  }

  // Authoring layout: the root, the ChannelRoots and the ChannelInstruments at
  // their fixed positions, defaults where the source gives none.
  std::vector<int> fixed_layout() {
    std::vector<int> order;
    // instruments[ch] and channel_root_[ch] hold node indices, and stay -1 until found in the
    // source or made as defaults.
    int instruments[kChannelCount];
    for (int ch = 0; ch < kChannelCount; ++ch) {
      channel_root_[ch] = instruments[ch] = -1;
    }
    int root = -1;
    // The root is the node labelled "root". It is looked up before any default node is appended.
    if (const auto it = src_.labels.find("root"); it != src_.labels.end()) root = it->second;
    // Only ChannelRoot and ChannelInstruments nodes are claimed here. Each must sit in a channel
    // block, and a channel keeps the first of each kind; a second one is reported and stays an
    // ordinary node.
    for (size_t k = 0; k < src_.nodes.size(); ++k) {
      const NodeDef& n = src_.nodes[k];
      const bool is_root = n.opcode == op::kChannelRoot;
      if (!is_root && n.opcode != op::kChannelInstruments) continue;
      if (n.channel < 0) {
        messages_->error(n.loc,
                         fmt::format("{} belongs in a channel block", OpcodeTable[n.opcode].name),
                         "write: channel N { ... }");
        continue;
      }
      int& slot = is_root ? channel_root_[n.channel] : instruments[n.channel];
      if (slot >= 0) {
        messages_->error(
            n.loc, fmt::format("channel {} has a second {}", n.channel, OpcodeTable[n.opcode].name),
            "each channel has one ChannelRoot and one ChannelInstruments");
        continue;
      }
      slot = static_cast<int>(k);
    }
    // Missing channel nodes are made: an input-less ChannelInstruments, and a ChannelRoot whose
    // mix is that ChannelInstruments and whose gain is 1.0.
    for (int ch = 0; ch < kChannelCount; ++ch) {
      if (instruments[ch] < 0) instruments[ch] = add_default_node(op::kChannelInstruments, {}, ch);
      if (channel_root_[ch] < 0) {
        Input mix;
        mix.kind = Input::kNode;
        mix.node = instruments[ch];
        channel_root_[ch] = add_default_node(op::kChannelRoot, {mix, mono_input(1.0f)}, ch);
      }
    }
    // Without a "root" label the root becomes MasterOut(Sum of every ChannelRoot, 1.0).
    if (root < 0) {
      std::vector<Input> all;
      for (int ch = 0; ch < kChannelCount; ++ch) {
        Input in;
        in.kind = Input::kNode;
        in.node = channel_root_[ch];
        all.push_back(in);
      }
      const int sum = add_default_node(op::kSum, all, -1);
      Input mix;
      mix.kind = Input::kNode;
      mix.node = sum;
      root = add_default_node(op::kMasterOut, {mix, mono_input(1.0f)}, -1);
    } else if (!src_.nodes[root].scope.empty()) {
      messages_->error(src_.nodes[root].loc, "the root node cannot belong to an instrument");
    } else if (src_.nodes[root].opcode == op::kChannelRoot ||
               src_.nodes[root].opcode == op::kChannelInstruments) {
      messages_->error(src_.nodes[root].loc, "the root node cannot be a channel's own node",
                       "use MasterOut(mix, gain) and take the channels in as its mix");
      // Only this case returns an empty order, which run treats as failure. After the scope error
      // above the layout continues.
      return {};
    }
    // The order fixes word positions. The root comes first, then every ChannelRoot by channel,
    // then every ChannelInstruments, then all remaining nodes in source order, including the Sum
    // and MasterOut added above.
    order.push_back(root);
    for (int ch = 0; ch < kChannelCount; ++ch) order.push_back(channel_root_[ch]);
    for (int ch = 0; ch < kChannelCount; ++ch) order.push_back(instruments[ch]);
    std::set<int> placed(order.begin(), order.end());
    for (size_t k = 0; k < src_.nodes.size(); ++k)
      if (!placed.count(static_cast<int>(k))) order.push_back(static_cast<int>(k));
    const NodeDef& r = src_.nodes[root];
    // A node with a negative opcode skips this check, as it skips the checks in run.
    if (r.opcode >= 0 && (r.inputs.size() != 2 || OpcodeTable[r.opcode].param_words != 0))
      messages_->error(r.loc, "the root node needs two inputs and no parameters",
                       "use MasterOut(mix, gain)");
    return order;
  }

  // Returns an index into src_.constants, not a word index. An equal constant is reused; otherwise
  // a new one is appended. Mono constants compare only the first lane and store zero in the
  // second. Declared constants are already in the vector, so literals with the same bits reuse
  // them.
  uint32_t constant_word(bool stereo, const uint32_t bits[2]) {
    for (const ConstDef& c : src_.constants)
      if (c.stereo == stereo && c.bits[0] == bits[0] && (!stereo || c.bits[1] == bits[1]))
        return static_cast<uint32_t>(&c - src_.constants.data());
    ConstDef c;
    c.stereo = stereo;
    c.bits[0] = bits[0];
    c.bits[1] = stereo ? bits[1] : 0;
    src_.constants.push_back(c);
    return static_cast<uint32_t>(src_.constants.size() - 1);
  }

  // Whether `target` is `from` or one of its inputs, however far back. A walk
  // with its own stack: chains of labelled nodes can be as long as the song.
  bool reaches(int from, int target, std::set<int>* seen) {
    std::vector<int> pending = {from};
    while (!pending.empty()) {
      const int node = pending.back();
      pending.pop_back();
      if (node == target) return true;
      // seen lets each node expand only once, so a cycle that does not pass through target ends
      // the walk instead of looping.
      if (!seen->insert(node).second) continue;
      for (const Input& in : src_.nodes[node].inputs)
        if (in.target_node >= 0) pending.push_back(in.target_node);
    }
    return false;
  }

  bool run() {
    // Global flags.
    for (NodeDef& n : src_.nodes) n.is_global = n.global != 0;

    // An explicit layout keeps the source order and names no channel roots, so "chN" references
    // cannot resolve.
    if (src_.explicit_layout) {
      for (int ch = 0; ch < kChannelCount; ++ch) channel_root_[ch] = -1;
    }
    std::vector<int> order;
    if (src_.explicit_layout) {
      for (size_t k = 0; k < src_.nodes.size(); ++k) order.push_back(static_cast<int>(k));
    } else {
      order = fixed_layout();
      if (order.empty()) return false;
    }
    // Inputs are resolved after fixed_layout, so references can reach the default nodes and the
    // channel roots it recorded.
    for (NodeDef& n : src_.nodes)
      for (Input& in : n.inputs) resolve_input(n, &in);
    if (!messages_->ok()) return false;

    // Inputs, parameters and the per-voice rule.
    for (int k : order) {
      NodeDef& n = src_.nodes[k];
      if (n.opcode < 0) continue;
      const KindInfo& kind = OpcodeTable[n.opcode];
      const int count = static_cast<int>(n.inputs.size());
      // A wrong input count is reported, but the node's parameters are still encoded and checked.
      if (count < kind.min_inputs || count > kind.max_inputs) {
        messages_->error(n.loc, kind.min_inputs == kind.max_inputs
                                    ? fmt::format("{} takes {} inputs, not {}", kind.name,
                                                  kind.min_inputs, count)
                                    : fmt::format("{} takes {} to {} inputs, not {}", kind.name,
                                                  kind.min_inputs, kind.max_inputs, count));
      }
      ParamContext context;
      context.channel = n.channel;
      // Maps an arpeggio name to its index in src_.arps, which is also the order the patterns are
      // written into the image.
      context.pattern_index = [this](const std::string& name) {
        for (size_t p = 0; p < src_.arps.size(); ++p)
          if (src_.arps[p].name == name) return static_cast<int>(p);
        return -1;
      };
      ParamError perr;
      if (!EncodeParams(n.opcode, kind.param_words, n.clauses, context, &n.params, &perr))
        messages_->error(perr.loc.line ? perr.loc : n.loc, perr.message, perr.hint);
      for (size_t i = 0; i < n.inputs.size(); ++i) {
        const Input& in = n.inputs[i];
        if (in.target_node < 0) continue;
        const NodeDef& t = src_.nodes[in.target_node];
        // A global node may not read a per-voice node, except through input 0 of a VoiceManager.
        // reaches walks from the input's target looking for this node k; if it finds it, the
        // message explains the cycle.
        if (n.is_global && !t.is_global && !(n.opcode == op::kVoiceManager && i == 0)) {
          std::set<int> seen;
          const bool cycle = reaches(in.target_node, k, &seen);
          messages_->error(
              in.loc,
              fmt::format("global {} cannot take the per-voice node{} as input {}{}", kind.name,
                          t.label.empty() ? "" : " '" + t.label + "'", i,
                          cycle ? "; the cycle it closes leads from a voice back into the "
                                  "global graph"
                                : ""),
              cycle ? "a voice reaches global nodes only through its VoiceManager's "
                      "instrument input; make the nodes of the cycle per-voice"
                    : "declare the consumer inside the instrument, or mark the input "
                      "'global'");
        }
        if (n.opcode == op::kChannelInstruments && t.opcode != op::kVoiceManager)
          messages_->error(in.loc, "the inputs of ChannelInstruments must be VoiceManagers");
      }
    }
    if (!messages_->ok()) return false;

    // Word indices of the node area.
    uint64_t word = 0;
    // Each node takes one header word, one word per input and its parameter words. For example, a
    // root with two inputs and no parameters spans words 0 to 2, so the next node starts at word
    // 3.
    for (int k : order) {
      NodeDef& n = src_.nodes[k];
      n.word = static_cast<uint32_t>(word);
      word += 1 + n.inputs.size() + n.params.size();
    }
    // word is 64-bit, so the sum cannot wrap before this check.
    if (word > 0xFFFF) {
      messages_->error(
          {}, fmt::format("the node area needs {} words; word indices stop at 65535", word),
          "a song holds fewer or smaller nodes");
      return false;
    }
    if (!src_.explicit_layout) {
      // The fixed positions hold by construction; check the sizes the layout needs.
      for (int ch = 0; ch < kChannelCount; ++ch) {
        // Channel ch's ChannelRoot sits at order[1 + ch]. Its word equals ChannelRootWord(ch) only
        // when every node before it has the size the layout expects, so extra inputs or parameters
        // on the root or a ChannelRoot are caught here.
        if (src_.nodes[order[1 + ch]].word != ChannelRootWord(ch) ||
            src_.nodes[order[1 + ch]].inputs.size() != 2)
          messages_->error(src_.nodes[order[1 + ch]].loc,
                           "a ChannelRoot takes two inputs: mix and gain");
      }
    }
    if (!messages_->ok()) return false;
    // The constant pools start right after the last node word.
    const uint32_t first_constant = static_cast<uint32_t>(word);

    // Constant pools: declared constants first, then numbers in order of first use.
    for (int k : order) {
      for (Input& in : src_.nodes[k].inputs) {
        if (in.kind == Input::kMono || in.kind == Input::kStereo)
          in.target_const = static_cast<int>(constant_word(in.kind == Input::kStereo, in.bits));
      }
    }
    // A mono constant takes two words (the low and high halves of 32 bits) and a stereo one takes
    // four, with all mono constants first. For example, with first_constant 100, two mono
    // constants and one stereo constant land at 100, 102 and 104, and end is 108.
    uint32_t w = first_constant;
    for (ConstDef& c : src_.constants)
      if (!c.stereo) {
        c.word = w;
        w += 2;
      }
    const uint32_t first_stereo = w;
    for (ConstDef& c : src_.constants)
      if (c.stereo) {
        c.word = w;
        w += 4;
      }
    const uint32_t end = w;
    if (end > kMaxGraphWords) {
      messages_->error(
          {}, fmt::format("the graph needs {} words before its patterns; word indices stop at "
                          "65535",
                          end));
      return false;
    }

    // The graph image.
    std::vector<uint16_t>& g = song_->graph;
    // Each node is written as its header word, then one word per input holding the word index of
    // its target node or constant, then its parameter words. This matches the sizes summed above.
    for (int k : order) {
      const NodeDef& n = src_.nodes[k];
      g.push_back(NodeWord::make(n.opcode, static_cast<int>(n.inputs.size()), n.is_global));
      for (const Input& in : n.inputs)
        g.push_back(static_cast<uint16_t>(in.target_node >= 0
                                              ? src_.nodes[in.target_node].word
                                              : src_.constants[in.target_const].word));
      g.insert(g.end(), n.params.begin(), n.params.end());
    }
    // Bits go in low half first; a stereo constant writes lane 0, then lane 1.
    for (bool stereo : {false, true}) {
      for (const ConstDef& c : src_.constants) {
        if (c.stereo != stereo) continue;
        for (int lane = 0; lane < (stereo ? 2 : 1); ++lane) {
          g.push_back(static_cast<uint16_t>(c.bits[lane]));
          g.push_back(static_cast<uint16_t>(c.bits[lane] >> 16));
        }
      }
    }
    // Patterns are written as a count word followed by each pattern's words. Attachments also
    // start with a count word, and that count includes attachments skipped below.
    g.push_back(static_cast<uint16_t>(src_.arps.size()));
    for (const ArpDef& a : src_.arps) g.insert(g.end(), a.words.begin(), a.words.end());
    g.push_back(static_cast<uint16_t>(src_.attachments.size()));
    for (const AttachDef& a : src_.attachments) {
      Input ref;
      ref.name = a.ref;
      ref.loc = a.loc;
      NodeDef owner;
      // An empty owner has no scope, so scoped labels are not tried. An unknown name has already
      // been reported by resolve_input.
      resolve_input(owner, &ref);
      if (ref.target_node < 0) {
        if (ref.target_const >= 0)
          messages_->error(a.loc, "attachments belong to nodes, not constants");
        continue;
      }
      if (!src_.nodes[ref.target_node].is_global)
        messages_->error(a.loc, fmt::format("attachment of '{}': the node must be global", a.ref));
      g.push_back(static_cast<uint16_t>(src_.nodes[ref.target_node].word));
      // The length word holds the byte count, not the word count.
      g.push_back(static_cast<uint16_t>(a.bytes.size()));
      // Bytes are packed two per word, first byte in the low half. An odd last byte gets a.fill in
      // the high half; for example, bytes 0x01 0x02 0x03 give 0x0201, then 0x03 | fill << 8.
      for (size_t b = 0; b < a.bytes.size(); b += 2) {
        const uint8_t lo = static_cast<uint8_t>(a.bytes[b]);
        const uint8_t hi = b + 1 < a.bytes.size() ? static_cast<uint8_t>(a.bytes[b + 1])
                                                  : static_cast<uint8_t>(a.fill);
        g.push_back(static_cast<uint16_t>(lo | (hi << 8)));
      }
    }
    // These mark where the node area, the mono pool and the stereo pool each end.
    song_->first_constant_word = first_constant;
    song_->first_stereo_word = first_stereo;
    song_->end_word = end;
    return true;
  }

 private:
  SongSource& src_;
  Messages* messages_;
  Song* song_;
  // Node index of each channel's ChannelRoot, or -1. fixed_layout fills it and resolve_input reads
  // it for "chN".
  int channel_root_[kChannelCount] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace

// The source is changed in place: nodes and constants are appended, and inputs and word indices
// are filled in.
bool LayOutGraph(SongSource* source, Messages* messages, Song* song) {
  return Layout(source, messages, song).run();
}

}  // namespace exm::songfmt
