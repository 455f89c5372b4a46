// Pieces shared by the sound source tests: scalar stand-ins for the two-lane
// operations, the noise generator written out per lane, and accessors for a
// node's numbered slots. Models built from these run one lane at a time under
// the render mode and are compared with the nodes bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include "dsp/math_kernels.h"
#include "engine/node.h"

namespace exm::test {

// "a if a < b else b" and "a if a > b else b".
inline double min_of(double a, double b) { return a < b ? a : b; }
inline double max_of(double a, double b) { return a > b ? a : b; }

inline double sin_kernel(double x) { return fast_sin(StereoValue::both(x)).left(); }
inline double exp2_kernel(double x) { return fast_exp2(StereoValue::both(x)).left(); }

// One lane of the shared noise generator: s = s * 16007 modulo 2^32, value s * 2^-31.
struct LaneNoise {
  int32_t s;
  double next() {
    s = static_cast<int32_t>(static_cast<uint32_t>(s) * 16007u);
    return static_cast<double>(s) * 0x1p-31;
  }
};
inline LaneNoise left_noise() { return {31337}; }
inline LaneNoise right_noise() { return {1}; }

// Node slot k in the numbering of the node record (out is 0, aux 3).
inline StereoValue& slot(Node* node, int k) { return node->slots[k - kFirstSpecificSlot]; }

inline double lane(StereoValue v, int l) { return l == 0 ? v.left() : v.right(); }
inline uint64_t lane_bits(StereoValue v, int l) {
  const double d = lane(v, l);
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
// Bits of a lane of a mask: all ones or zero.
inline uint64_t mask_bits(bool set) { return set ? ~uint64_t{0} : 0; }

// Uniform values for random inputs, deterministic per seed.
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : rng_(seed) {}
  double operator()(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace exm::test
