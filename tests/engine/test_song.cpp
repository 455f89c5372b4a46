/*
 * Implements TestSong, whose calls record nodes, constants, instruments, patterns, attachments and
 * events. build then lays them out in the fixed layout as a Song's graph image and event bytes. A
 * node can be declared with forward and filled in later with define, because build assigns every
 * word index before it resolves any Ref. build stores each node's word in node_words_, which word
 * reads, so word only means something after build.
 */
#include "tests/engine/test_song.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/bytes.h"
#include "engine/opcode_table.h"

namespace exm::test {
namespace {

// Reinterprets a float's bits so they can be stored as two graph words or four event bytes.
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

// The table must be filled before build reads each opcode's param_words.
TestSong::TestSong() { InitOpcodeTable(); }

// Reserves an undefined slot whose index is fixed now. Other nodes can name it before define fills
// it in, which is how cycles are built.
Ref TestSong::forward() {
  nodes_.emplace_back();
  return {Ref::kNode, static_cast<int>(nodes_.size() - 1)};
}

void TestSong::define(Ref r, int opcode, std::vector<Ref> inputs, std::vector<uint16_t> params,
                      bool global) {
  nodes_[r.id] = NodeDef{true, opcode, std::move(inputs), std::move(params), global};
}

Ref TestSong::node(int opcode, std::vector<Ref> inputs, std::vector<uint16_t> params, bool global) {
  Ref r = forward();
  define(r, opcode, std::move(inputs), std::move(params), global);
  return r;
}

Ref TestSong::constant(float value) {
  mono_.push_back(value);
  return {Ref::kMono, static_cast<int>(mono_.size() - 1)};
}

Ref TestSong::stereo(float left, float right) {
  stereo_.emplace_back(left, right);
  return {Ref::kStereo, static_cast<int>(stereo_.size() - 1)};
}

void TestSong::master(Ref signal) {
  has_master_ = true;
  master_ = signal;
}

// channel indexes the sixteen-entry instruments_ without a range check.
void TestSong::instrument(int channel, Ref manager) { instruments_[channel].push_back(manager); }
void TestSong::pattern(std::vector<uint16_t> words33) { patterns_.push_back(std::move(words33)); }
void TestSong::attach(Ref node, std::string bytes) { attachments_.emplace_back(node, bytes); }

void TestSong::note_on(int channel, uint32_t time, int key, int velocity) {
  // Event fields are channel, type (0 off, 1 on, 3 controller), controller number, time, value and
  // velocity. The key goes in value.
  events_.push_back({channel, 1, 0, time, key, velocity});
}
void TestSong::note_off(int channel, uint32_t time, int key) {
  events_.push_back({channel, 0, 0, time, key, 0});
}
void TestSong::controller(int channel, uint32_t time, int cc, int value) {
  events_.push_back({channel, 3, cc, time, value, 0});
}

// Uses r.id as a node index whatever r.kind is. at throws if build has not yet laid out that node.
uint16_t TestSong::word(Ref r) const { return node_words_.at(r.id); }

Song TestSong::build(int32_t total_samples, float tempo, int32_t block) const {
  // Fixed area: root (0-2), channel roots (3-50), ChannelInstruments from 51,
  // then the channel sum (unless a master signal is given) and the test's nodes.
  uint32_t w = 51;
  // Each channel's ChannelInstruments takes one node word plus one word per manager. With no
  // instruments the sixteen of them take words 51 to 66, the Sum sits at 67, and the test's nodes
  // start at 84.
  for (const auto& managers : instruments_) w += 1 + static_cast<uint32_t>(managers.size());
  const uint32_t sum_word = w;
  if (!has_master_) w += 1 + 16;
  node_words_.assign(nodes_.size(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    node_words_[i] = static_cast<uint16_t>(w);
    const int op = nodes_[i].opcode;
    // A node takes the larger of its given params and the opcode's param_words. Shorter lists are
    // zero-padded below, so this sizing matches the words emitted later.
    const int params =
        std::max(OpcodeTable[op].param_words, static_cast<int>(nodes_[i].params.size()));
    w += 1 + static_cast<uint32_t>(nodes_[i].inputs.size()) + params;
  }
  Song s;
  s.first_constant_word = w;
  // Mono constants take two words each and are followed by a two-word 1.0 used as every fixed gain
  // input. Stereo constants take four words each.
  s.first_stereo_word =
      w + 2 * static_cast<uint32_t>(mono_.size()) + 2;  // +1.0 for the fixed gains
  s.end_word = s.first_stereo_word + 4 * static_cast<uint32_t>(stereo_.size());
  // Word index of that 1.0 constant.
  const uint16_t one = static_cast<uint16_t>(s.first_stereo_word - 2);
  // Maps a Ref to the word it names. kRaw passes its id through as a literal word index.
  auto resolve = [&](Ref r) -> uint16_t {
    switch (r.kind) {
      case Ref::kNode:
        return node_words_.at(r.id);
      case Ref::kMono:
        return static_cast<uint16_t>(s.first_constant_word + 2 * r.id);
      case Ref::kStereo:
        return static_cast<uint16_t>(s.first_stereo_word + 4 * r.id);
      case Ref::kRaw:
        return static_cast<uint16_t>(r.id);
    }
    return 0;
  };

  auto& g = s.graph;
  // The root is MasterOut over the master signal, or over the Sum when no master was given, with
  // the 1.0 constant as its gain.
  g = {NodeWord::make(op::kMasterOut, 2, true),
       has_master_ ? resolve(master_) : static_cast<uint16_t>(sum_word), one};
  for (int ch = 0; ch < 16; ++ch) {
    // Recomputes where channel ch's ChannelInstruments starts, matching the sizing loop above.
    uint32_t at = 51;
    for (int c = 0; c < ch; ++c) at += 1 + static_cast<uint32_t>(instruments_[c].size());
    g.insert(g.end(), {NodeWord::make(op::kChannelRoot, 2, true), static_cast<uint16_t>(at), one});
  }
  for (const auto& managers : instruments_) {
    g.push_back(NodeWord::make(op::kChannelInstruments, static_cast<int>(managers.size()), true));
    for (Ref m : managers) g.push_back(resolve(m));
  }
  if (!has_master_) {
    g.push_back(NodeWord::make(op::kSum, 16, true));
    // The Sum's inputs are the channel roots at words 3, 6, …, 48.
    for (int ch = 0; ch < 16; ++ch) g.push_back(static_cast<uint16_t>(3 + 3 * ch));
  }
  for (const NodeDef& n : nodes_) {
    g.push_back(NodeWord::make(n.opcode, static_cast<int>(n.inputs.size()), n.global));
    for (Ref r : n.inputs) g.push_back(resolve(r));
    std::vector<uint16_t> params = n.params;
    // The outer std::max with 0 keeps a negative param_words from shrinking the list.
    params.resize(std::max<size_t>(params.size(), std::max(0, OpcodeTable[n.opcode].param_words)));
    g.insert(g.end(), params.begin(), params.end());
  }
  auto put_float = [&](float f) {
    const uint32_t b = float_bits(f);
    // Stores the low half first, then the high half.
    g.push_back(static_cast<uint16_t>(b));
    g.push_back(static_cast<uint16_t>(b >> 16));
  };
  for (float f : mono_) put_float(f);
  put_float(1.0f);
  for (auto [l, r] : stereo_) {
    put_float(l);
    put_float(r);
  }
  // Patterns are a count followed by each pattern's words as given. Their length is not checked
  // here.
  g.push_back(static_cast<uint16_t>(patterns_.size()));
  for (const auto& p : patterns_) g.insert(g.end(), p.begin(), p.end());
  g.push_back(static_cast<uint16_t>(attachments_.size()));
  for (const auto& [ref, bytes] : attachments_) {
    g.push_back(resolve(ref));
    g.push_back(static_cast<uint16_t>(bytes.size()));
    // Bytes are packed two per word, low byte first, and an odd last byte is padded with zero. For
    // example, three bytes give length 3 and two words.
    for (size_t k = 0; k < bytes.size(); k += 2) {
      const uint8_t lo = static_cast<uint8_t>(bytes[k]);
      const uint8_t hi = k + 1 < bytes.size() ? static_cast<uint8_t>(bytes[k + 1]) : 0;
      g.push_back(static_cast<uint16_t>(lo | (hi << 8)));
    }
  }

  // Streams per channel: note-offs, note-ons, then one block per controller.
  std::vector<uint8_t> streams;
  auto write_block = [&](int ch, int type, int cc, std::vector<Event> list) {
    // stable_sort keeps the call order of events that share a time.
    std::stable_sort(list.begin(), list.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    const uint32_t n = static_cast<uint32_t>(list.size());
    // Header layout: event count in bits 0 to 15, controller number in 16 to 23, type in 24 to 27,
    // channel in 28 to 31. For example, channel 3, controller 7 and one event give 0x33070001.
    append_le32(streams, n | (static_cast<uint32_t>(cc) << 16) | (type << 24) |
                             (static_cast<uint32_t>(ch) << 28));
    // Times are stored as three byte planes, with all the low bytes first, so only 24 bits of each
    // time are kept.
    for (int shift : {0, 8, 16})
      for (const Event& e : list) streams.push_back(static_cast<uint8_t>(e.time >> shift));
    // Keys and controller values are cut to one byte each. Velocities follow only for note-ons.
    for (const Event& e : list) streams.push_back(static_cast<uint8_t>(e.value));
    if (type == 1)
      for (const Event& e : list) streams.push_back(static_cast<uint8_t>(e.velocity));
  };
  // Every channel gets a note-off block and a note-on block even when they are empty. Controller
  // blocks follow in ascending controller order, as std::map iterates.
  for (int ch = 0; ch < 16; ++ch) {
    std::vector<Event> offs, ons;
    std::map<int, std::vector<Event>> ccs;
    for (const Event& e : events_) {
      if (e.channel != ch) continue;
      if (e.type == 0) offs.push_back(e);
      if (e.type == 1) ons.push_back(e);
      if (e.type == 3) ccs[e.controller].push_back(e);
    }
    write_block(ch, 0, 0, offs);
    write_block(ch, 1, 0, ons);
    for (auto& [cc, list] : ccs) write_block(ch, 3, cc, list);
  }
  // The size field counts the coded bytes, and the coded bytes are what gets stored.
  DeltaEncode(streams);
  // The event header is the tempo float bits, total samples, block length and coded stream size,
  // four bytes each. The streams and the end marker follow it.
  append_le32(s.events, float_bits(tempo));
  append_le32(s.events, static_cast<uint32_t>(total_samples));
  append_le32(s.events, static_cast<uint32_t>(block));
  append_le32(s.events, static_cast<uint32_t>(streams.size()));
  s.events.insert(s.events.end(), streams.begin(), streams.end());
  append_le32(s.events, kStreamEndMarker);
  // Every built song gets this one metadata entry by default.
  s.metadata = {{"title", "Test"}};
  return s;
}

}  // namespace exm::test
