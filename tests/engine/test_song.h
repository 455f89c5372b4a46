// A C++ builder for small songs in the fixed layout, for engine and node tests.
//
//   TestSong t;
//   Ref osc = t.node(op::kAdd, {t.constant(0.25), t.constant(0.5)});
//   t.master(osc);                       // word 0 = MasterOut(osc, 1.0)
//   Song song = t.build(/*total_samples=*/256);
//
// Without master(), word 0 multiplies the sum of the sixteen ChannelRoots by 1.0.
// Channel ch's ChannelInstruments gets the managers given to instrument(ch, ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/song_file.h"

namespace exm::test {

struct Ref {
  enum Kind { kNode, kMono, kStereo, kRaw } kind;
  int id;
};

class TestSong {
 public:
  TestSong();

  // A node appended to the node area. Inputs may name nodes created later
  // (declare with `forward()` and define with `define()`), for cycles.
  Ref node(int opcode, std::vector<Ref> inputs, std::vector<uint16_t> params = {},
           bool global = true);
  Ref forward();
  void define(Ref r, int opcode, std::vector<Ref> inputs, std::vector<uint16_t> params = {},
              bool global = true);

  Ref constant(float value);
  Ref stereo(float left, float right);

  void master(Ref signal);
  void instrument(int channel, Ref manager);
  void pattern(std::vector<uint16_t> words33);
  void attach(Ref node, std::string bytes);

  void note_on(int channel, uint32_t time, int key, int velocity);
  void note_off(int channel, uint32_t time, int key);
  void controller(int channel, uint32_t time, int cc, int value);

  Song build(int32_t total_samples, float tempo = 138.0f, int32_t block = 64) const;
  // Word index of a node in the built song.
  uint16_t word(Ref r) const;

 private:
  struct NodeDef {
    bool defined = false;
    int opcode = 0;
    std::vector<Ref> inputs;
    std::vector<uint16_t> params;
    bool global = true;
  };
  struct Event {
    int channel, type, controller;
    uint32_t time;
    int value, velocity;
  };
  std::vector<NodeDef> nodes_;
  std::vector<float> mono_;
  std::vector<std::pair<float, float>> stereo_;
  std::vector<std::vector<Ref>> instruments_{16};
  std::vector<std::vector<uint16_t>> patterns_;
  std::vector<std::pair<Ref, std::string>> attachments_;
  std::vector<Event> events_;
  bool has_master_ = false;
  Ref master_{Ref::kNode, -1};
  mutable std::vector<uint16_t> node_words_;
};

}  // namespace exm::test
