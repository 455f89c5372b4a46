// Glue and cheap tone shaping: product, sum, symmetric clip, crossfade, one-pole
// and one-zero filters, a rational soft clipper and an equal-power panner.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace arithmetic_inputs {
// Shared by MasterOut and Mul, and entries are listed in input order, so signal is input 0.
inline constexpr InputDesc kProduct[] = {{"signal"}, {"factor"}};
inline constexpr InputDesc kSum[] = {{"first"}, {"second"}};
// ClipFrame takes the limit's absolute value, so its sign has no effect.
inline constexpr InputDesc kClip[] = {{"signal"}, {"limit", "its magnitude bounds both sides"}};
// CrossfadeFrame leaves blend unclamped, so values outside 0..1 extrapolate past first or second.
inline constexpr InputDesc kCrossfade[] = {{"first"}, {"second"}, {"blend", "0 first .. 1 second"}};
// Clamped to -1..1 on each ControlTick before the gains are set.
inline constexpr InputDesc kOnePole[] = {{"signal"}, {"coefficient", "-1..1, above 0 smooths"}};
inline constexpr InputDesc kOneZero[] = {{"signal"}, {"coefficient", "-1..1, above 0 high-pass"}};
// The frame clamps drive to ±32691/32768, so negative values reach it too.
inline constexpr InputDesc kOverdrive[] = {{"signal"}, {"drive", "0..1"}};
// Clamped to 0..1 on each ControlTick, and each lane's position sets the opposite lane's gain.
inline constexpr InputDesc kPan[] = {{"signal"}, {"position", "0 left, 0.5 centre, 1 right"}};
}  // namespace arithmetic_inputs

// Computes the same signal-times-factor product as Mul.
inline constexpr KindDesc kMasterOutKind{op::kMasterOut, "MasterOut", arithmetic_inputs::kProduct,
                                         2, 2};
inline constexpr KindDesc kMulKind{op::kMul, "Mul", arithmetic_inputs::kProduct, 2, 2};
inline constexpr KindDesc kAddKind{op::kAdd, "Add", arithmetic_inputs::kSum, 2, 2};
inline constexpr KindDesc kClipKind{op::kClip, "Clip", arithmetic_inputs::kClip, 2, 2};
inline constexpr KindDesc kCrossfadeKind{op::kCrossfade, "Crossfade", arithmetic_inputs::kCrossfade,
                                         3, 3};
inline constexpr KindDesc kOnePoleKind{op::kOnePole, "OnePole", arithmetic_inputs::kOnePole, 2, 2};
inline constexpr KindDesc kOneZeroKind{op::kOneZero, "OneZero", arithmetic_inputs::kOneZero, 2, 2};
inline constexpr KindDesc kOverdriveKind{op::kOverdrive, "Overdrive", arithmetic_inputs::kOverdrive,
                                         2, 2};
inline constexpr KindDesc kPanKind{op::kPan, "Pan", arithmetic_inputs::kPan, 2, 2};

}  // namespace exm
