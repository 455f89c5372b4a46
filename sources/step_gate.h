// The step gate: a 128-step on/off pattern per lane.
#pragma once

#include <string>

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

inline constexpr InputDesc kStepGateInputs[] = {
    {"step trigger", "advances one step on every frame it is at least 0.5"},
    {"step reset", "while at least 0.5: back to the first step of the byte, clock phase 0"},
    {"byte reset", "while at least 0.5: back to pattern byte 0"},
    {"random jumps", "while at least 0.5: byte advances jump randomly"},
};

inline constexpr int kStepGatePatternBytes = 16;  // per lane
inline constexpr int kStepGateLongestClock = 32;  // the last note length

// Rejects pattern byte counts above 16 and clock lengths above 32.
std::string ValidateStepGate(const NodeImage& node);

// Word 0: pattern bytes in use (bits 0-7) and clock note length (bits 8-15);
// words 1-8 the left pattern, 9-16 the right.
// Its random jumps draw from the shared random sequence.
inline constexpr KindDesc kStepGateKind = [] {
  KindDesc d{
      op::kStepGate, "StepGate",      kStepGateInputs, 4, 4, 17, {}, ParamCodec::kStepPattern, 0,
      nullptr,       ValidateStepGate};
  d.draws_noise = DrawsAlways;
  return d;
}();

// Fields, by slot: 4 the current step's bit (1 .. 128), 5 the pattern byte
// index (may be fractional after random jumps), 6 and 7 the left and right
// patterns in the graph image, 8 the internal clock's phase in steps.
struct StepGateFields {
  StereoValue step_bit;
  StereoValue step_byte;
  alignas(16) const uint8_t* pattern_left;
  alignas(16) const uint8_t* pattern_right;
  StereoValue clock_phase;
};
static_assert(EXM_SLOT_OF(StepGateFields, step_bit) == 4);
static_assert(EXM_SLOT_OF(StepGateFields, step_byte) == 5);
static_assert(EXM_SLOT_OF(StepGateFields, pattern_left) == 6);
static_assert(EXM_SLOT_OF(StepGateFields, pattern_right) == 7);
static_assert(EXM_SLOT_OF(StepGateFields, clock_phase) == 8);

}  // namespace exm
