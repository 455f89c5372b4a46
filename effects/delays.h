// Delay lines: allpass-interpolated, feedback (with ping-pong) and linear.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace delay_params {
inline constexpr ValueName kLengthModes[] = {
    {"sync", 0}, {"short", 1}, {"medium", 2}, {"long", 3}, {"samples", 4}};
inline constexpr ParamField kLength{"length", 0, 4, ParamField::kEnum, 0, 0, 0, kLengthModes, true};
// FeedbackDelay: the lanes swap on the way back (ping-pong).
inline constexpr ParamField kSwap{"swap", 7, 1, ParamField::kFlag};
inline constexpr ParamField kFields[] = {kLength};
inline constexpr ParamField kFeedbackFields[] = {kLength, kSwap};
}  // namespace delay_params

inline constexpr InputDesc kDelayInputs[] = {{"signal"}, {"length", "by the length mode"}};
inline constexpr InputDesc kFeedbackDelayInputs[] = {
    {"signal"}, {"length", "by the length mode"}, {"feedback"}, {"damping"}, {"mix"}};

inline constexpr KindDesc kDelayKind{op::kDelay, "Delay", kDelayInputs,         2,
                                     2,          1,       delay_params::kFields};
inline constexpr KindDesc kFeedbackDelayKind{
    op::kFeedbackDelay,           "FeedbackDelay", kFeedbackDelayInputs, 5, 5, 1,
    delay_params::kFeedbackFields};
inline constexpr KindDesc kLinearDelayKind{
    op::kLinearDelay, "LinearDelay", kDelayInputs, 2, 2, 1, delay_params::kFields};

// The delay-line fields shared by the three kinds. Positions are whole numbers
// held as doubles, one per lane; `interp` is the linear fraction or the allpass
// coefficient; the damping, feedback and mix fields serve FeedbackDelay only.
struct DelayFields {
  StereoValue write_pos, read_pos, interp, ap_in, ap_out;
  StereoValue damping, damp_state, feedback, mix;
  StereoValue buffer_length;  // 176400 entries, four seconds
};

}  // namespace exm
