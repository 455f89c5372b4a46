// What the oscillator kinds and their period kernels share: the field layout
// of an Lfo or a UnisonOscillator and the waveforms, written once for a
// StereoValue (one frame) and for the wider values of the kernels that run
// several frames at once (dsp/wide.h).
#pragma once

#include <cstdint>

#include "dsp/fast_sin.h"
#include "engine/stereo.h"

namespace exm {

constexpr int kMaxCopies = 7;

struct CopyFields {
  StereoValue phase;          // cycles, never wrapped
  StereoValue last_position;  // waveform position of the previous sample, [0, 1)
  StereoValue unused[2];
};

// Both kinds' fields: the increments, then a (phase, last position) pair per
// copy every four slots.
struct OscillatorFields {
  StereoValue increment;     // cycles per sample of copy 0, set on ControlTicks
  StereoValue fm_increment;  // added every sample: half of a unison's input 0, 0 for an Lfo
  CopyFields copies[kMaxCopies];
  StereoValue unused;
  StereoValue initialised;  // unison: 1.0 once the first ControlTick has run
};

enum Waveform : uint32_t {
  kWaveSine = 0,
  kWaveSaw = 1,
  kWaveTriangle = 3,
  kWavePulse = 4,
  kWaveDoubleTriangle = 5,
};

// 2^(-1/168): each further unison copy runs a fourteenth of a semitone lower.
constexpr uint64_t kCopyDetuneBits = 0x3FEFDE453C688BC8;

// Triangle from -1 at x = 0 up to +1 at x = pw and back to -1 at x = 1.
// Each lane divides the numerator and denominator of its own side, so one
// division serves both sides.
template <class Value>
inline Value triangle(Value x, Value pw) {
  const Value one = Value::both(1.0);
  const auto falling = cmplt(pw, x);
  const Value q = select(falling, one - x, x) / select(falling, one - pw, pw);
  return q * Value::both(2.0) - one;
}

// A pulse at position t of the period with width pw, its edges ramping over
// one increment (g is 1 / the increment); the offset centres the mean near 0.
template <class Value>
inline Value pulse(Value t, Value pw, Value g) {
  const Value one = Value::both(1.0);
  const Value two = Value::both(2.0);
  const Value falling = max_pd(((pw - t) * two) * g + one, Value::both(-1.0));
  const Value rising = min_pd((t * two) * g - one, one);
  const Value y = select(cmplt(pw, t), falling, rising);
  return y + (one - pw * two);
}

// One sample of waveform `Wave` at position t of the period, with the phase
// step inc. Types 2 and 6-255 give 0.
template <uint32_t Wave, class Value>
inline Value waveform(Value t, Value inc, Value offset, Value colour) {
  const Value one = Value::both(1.0);
  // The colour kept at least one increment from either end; inc above 0.5 wins.
  const Value pw = max_pd(inc, min_pd(one - inc, colour));
  if constexpr (Wave == kWaveSine) {
    // One sine cycle squeezed into the first w of the period, 0 for the rest.
    const Value w = max_pd(inc, min_pd(one, colour));
    return and_pd(cmplt(t, w), fast_sin((t / w) * Value::from_bits(0x401921FB54440000)));
  } else if constexpr (Wave == kWaveSaw) {
    const Value v = (t + t) - one;
    return select(cmple(Value::both(0.5), pw), v, neg_pd(v));
  } else if constexpr (Wave == kWaveTriangle) {
    return triangle(t, pw);
  } else if constexpr (Wave == kWavePulse) {
    return pulse(t, pw, one / inc);
  } else if constexpr (Wave == kWaveDoubleTriangle) {
    const Value d = t - offset;
    return triangle(d - floor_pd(d), pw) + triangle(t, pw);
  } else {
    return Value();
  }
}

// The sum of a node's first `copies` copies of waveform `Wave` over a control
// period, each frame's sum added in copy order: reads each frame's phase
// offset, colour and fm increment, the node's increment; advances every
// copy's phase and last position, writes each frame's sum and the last copy's
// wrap mask. Each copy after the first runs a fourteenth of a semitone below
// the one before it.
using SumOfCopiesPeriod = void (*)(OscillatorFields& f, int copies, const StereoValue* offset,
                                   const StereoValue* colour, const StereoValue* fm_increment,
                                   StereoValue* sum, StereoValue* wrapped);

// The kernel for a waveform type (the parameter's low byte) on frames several
// at a time, one per instruction set this build has (oscillator_kernels.cpp).
namespace avx2 {
SumOfCopiesPeriod SumOfCopiesKernel(uint32_t wave);
}
namespace avx512 {
SumOfCopiesPeriod SumOfCopiesKernel(uint32_t wave);
}

}  // namespace exm
