// The engine's sine, written once for StereoValue and for the wider values of
// period kernels (dsp/wide.h): a fixed, branch-free sequence of two-lane
// operations whose results are part of the sound.
#pragma once

#include <cstdint>

namespace exm {

// Sine of x radians: parabolic approximation with one correction step.
template <class Value>
inline Value fast_sin(Value x) {
  const Value two_pi = Value::from_bits(0x401921FB54440000);
  const Value pi = Value::from_bits(0x400921FB54440000);
  const Value b = Value::from_bits(0x3FF45F306DC90000);  // 4/pi
  const Value c = Value::from_bits(0xBFD9F02F62220000);  // -4/pi^2
  const Value q = Value::from_bits(0x3FCCCCCC00000000);  // 0.225
  Value r = x - floor_pd(x / two_pi) * two_pi;
  r = r - and_pd(cmplt(pi, r), two_pi);
  const Value y = abs_pd(r) * (r * c) + r * b;
  return (abs_pd(y) * y - y) * q + y;
}

}  // namespace exm
