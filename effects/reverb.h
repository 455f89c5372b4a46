// The stereo reverb: combs and allpasses per lane.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

inline constexpr InputDesc kReverbInputs[] = {
    {"signal"},          {"input level"}, {"room", "0..1"},
    {"damping", "0..1"}, {"mix", "0..1"}, {"width", "0..1"},
};

inline constexpr KindDesc kReverbKind{op::kReverb, "Reverb", kReverbInputs, 6, 6};

// The read/write position of each filter's line (by filter index: allpasses
// 0-3, combs 4-11), the combs' damping memories and the DC blocker's previous
// input. The blocker's previous output, the wet signal, is the node's `aux`.
struct ReverbFields {
  StereoValue positions[12];
  StereoValue comb_memories[8];
  StereoValue dc_previous_input;
};

}  // namespace exm
