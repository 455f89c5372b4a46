// ChannelRoot fields, shared with the sequencer that wakes a channel.
#pragma once

#include "engine/node.h"

namespace exm {

// 0.99994754791259765625 (0x3FEFFF9200000000): the level follower's
// coefficient, about four seconds from 0.125 down to the threshold.
constexpr double kLevelCoefficient = 0x1.fff92p-1;
// About 1e-5 (0x3EE4F8B600000000): a channel falls quiet below this level.
constexpr double kActiveThreshold = 0x1.4f8b6p-17;

struct ChannelRootFields {
  StereoValue active_mask;  // all ones in a lane while the channel is evaluated
  StereoValue level;        // follower of the channel's absolute output
};

// A note event for the channel: evaluate it again, from a follower level of 0.125.
inline void WakeChannel(Node* channel_root) {
  auto& f = channel_root->fields<ChannelRootFields>();
  f.active_mask = all_ones();
  f.level = StereoValue::both(0.125);
}

// Makes a built ChannelRoot output 0 from now on while it keeps evaluating its
// channel, so that everything reading the channel hears silence.
void MuteChannelRoot(Node* channel_root);

}  // namespace exm
