// The product of a node's inputs 0 and 1, shared by MasterOut and Mul
// (effects/arithmetic.cpp) and the ChannelRoot's gain (voices/plumbing.cpp).
#pragma once

#include "engine/kind.h"

namespace exm {

// Input 1 times input 0, in that order.
inline void MulCompute(Node* node) { node->out = input_out(node, 1) * input_out(node, 0); }

// Stamp check, inputs 0 and 1 pulled, then the product.
inline void MulTick(Node* node) { PullTick<MulCompute, 2>(node); }

}  // namespace exm
