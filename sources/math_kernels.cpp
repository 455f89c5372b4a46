/*
 * Seeds the engine's random state from random_seed in init_constants.
 */
#include "sources/math_kernels.h"

namespace exm {

void init_constants() { engine().RandomState = random_seed(); }

}  // namespace exm
