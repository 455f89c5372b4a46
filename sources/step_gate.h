// The step gate: a 128-step on/off pattern per lane.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

inline constexpr InputDesc kStepGateInputs[] = {
    {"step trigger", "advances one step when it rises"},
    {"step reset", "back to step 0 when it rises"},
    {"byte reset", "back to the start of the byte"},
    {"random jumps"},
};

// Word 0: pattern bytes in use (bits 0-7) and clock note length (bits 8-15);
// words 1-8 the left pattern, 9-16 the right.
inline constexpr KindDesc kStepGateKind{
    op::kStepGate, "StepGate", kStepGateInputs, 4, 4, 17, {}, ParamCodec::kStepPattern};

}  // namespace exm
