// Noise from white through pink to brown, from the shared random sequence.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

inline constexpr InputDesc kNoiseInputs[] = {
    {"colour", "0 white, 0.5 pink, 1 brown"},
    {"gain"},
};

inline constexpr KindDesc kNoiseKind = [] {
  KindDesc d{op::kNoise, "Noise", kNoiseInputs, 2, 2};
  d.draws_noise = DrawsAlways;
  return d;
}();

}  // namespace exm
