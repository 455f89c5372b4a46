// Which channels of a song may render on separate threads. The check reads the
// graph image only: each channel owns the nodes below its ChannelRoot and its
// ChannelInstruments (voice subgraphs included); channels that share a node,
// read each other's controllers or draw from the shared random sequence fall
// into one set. What is left, from word 0 down to the channels, is the master
// section, which reads the sets' nodes in a fixed order every frame; where that
// order or the sets' independence cannot be shown, the song renders serially.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/song_file.h"

namespace exm {

struct ChannelSetPlan {
  struct Set {
    std::vector<int> channels;  // ascending
    // The set's nodes the master section ticks in one frame, in its order,
    // once for every time it ticks them (a ChannelRoot with two readers twice).
    std::vector<uint32_t> calls;
    // The set's nodes the master section reads, each once, in order of `calls`.
    std::vector<uint32_t> entries;
    // A rough cost: the words the set computes, voice subgraphs counted for
    // several voices.
    int64_t weight = 0;
  };
  struct Read {
    uint32_t consumer;  // a node of the master section
    int input;          // its input that is a node of a set
  };

  std::vector<Set> sets;  // ordered by their lowest channel
  std::vector<Read> master_reads;
  // Controller table entries (channel * 128 + controller) the master reads.
  std::vector<uint32_t> master_controllers;
  // Why channels share a set, one line each.
  std::vector<std::string> joins;
  // Empty when the sets may render in parallel; otherwise why not.
  std::string serial_reason;

  bool parallel() const { return serial_reason.empty(); }
  // The set that holds `channel`.
  int set_of(int channel) const;
};

// The plan of a valid song's graph.
ChannelSetPlan PlanChannelSets(const Song& song);

// "0", "0 and 1", "0, 1 and 2".
std::string ChannelList(const std::vector<int>& channels);

}  // namespace exm
