// Tests of node arithmetic run under the render thread's floating-point mode.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/fp_mode.h"

namespace exm::test {

using FpGuard = RenderFpMode;

inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace exm::test
