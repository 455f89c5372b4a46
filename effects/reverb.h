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

}  // namespace exm
