// The engine's shared random sequence: its seed and its reset. The noise
// kernel that advances it is dsp/math_kernels.h's random_pair.
#pragma once

#include <emmintrin.h>

#include "engine/engine.h"

namespace exm {

// The noise state every engine starts from: left lane 31337, right lane 1.
inline __m128i random_seed() { return _mm_setr_epi32(31337, 0, 1, 0); }

// Resets the noise state of the calling thread's engine to the seed.
inline void init_constants() { engine().RandomState = random_seed(); }

}  // namespace exm
