#include "sources/math_kernels.h"

namespace exm {

__m128i RandomState = _mm_setr_epi32(31337, 0, 1, 0);

void init_constants() { RandomState = _mm_setr_epi32(31337, 0, 1, 0); }

}  // namespace exm
