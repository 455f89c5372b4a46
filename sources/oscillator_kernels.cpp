// The oscillators' sum of copies over a control period, several frames per
// register. Compiled once per instruction set (sources/CMakeLists.txt), each
// time into its own namespace EXM_SIMD_NS; the rules of dsp/wide.h hold here.
//
// A copy's phase is a chain of additions, one per frame, so it stays two
// lanes wide; the positions, waveforms and sums of a group of frames then go
// through wide registers, built from the chain's registers rather than stored
// and reloaded.
#include "dsp/wide.h"
#include "sources/oscillator_waves.h"

namespace exm::EXM_SIMD_NS {
namespace {

constexpr int kFrames = 16;  // a control period
constexpr int kGroup = Wide::kPairs;

template <uint32_t Wave>
void sum_of_copies(OscillatorFields& f, int copies, const StereoValue* offset,
                   const StereoValue* colour, const StereoValue* fm_increment, StereoValue* sum,
                   StereoValue* wrapped) {
  const __m128d detune = _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(kCopyDetuneBits)));
  __m128d increment = f.increment.v;
  alignas(64) __m128d position[kFrames];
  // A pulse whose frequency holds over the period divides by its increment
  // once per copy instead of once per frame: the same quotient.
  bool steady = false;
  if constexpr (Wave == kWavePulse) {
    steady = true;
    const __m128i first = _mm_castpd_si128(fm_increment[0].v);
    for (int k = 1; k < kFrames; ++k) {
      const __m128i same = _mm_cmpeq_epi64(_mm_castpd_si128(fm_increment[k].v), first);
      steady = steady && _mm_movemask_pd(_mm_castsi128_pd(same)) == 3;
    }
  }
  for (int i = 0; i < copies; ++i) {
    if (i > 0) increment = _mm_mul_pd(increment, detune);
    __m128d phase = f.copies[i].phase.v;
    Wide reciprocal;
    if (steady) {
      __m128d repeated[kGroup];
      for (__m128d& x : repeated) x = _mm_add_pd(fm_increment[0].v, increment);
      reciprocal = Wide::both(1.0) / Wide::of(repeated);
    }
    for (int k = 0; k < kFrames; k += kGroup) {
      // The waveform of a frame uses the phase from before its step.
      __m128d phases[kGroup];
      __m128d increments[kGroup];
      for (int j = 0; j < kGroup; ++j) {
        increments[j] = _mm_add_pd(fm_increment[k + j].v, increment);
        phases[j] = phase;
        phase = _mm_add_pd(phase, increments[j]);
      }
      const Wide inc = Wide::of(increments);
      const Wide offsets = Wide::load(&offset[k]);
      const Wide s = offsets + Wide::of(phases);
      const Wide t = s - floor_pd(s);
      t.store(&position[k]);
      const Wide colours = Wide::load(&colour[k]);
      Wide w;
      if (steady) {
        w = pulse(t, max_pd(inc, min_pd(Wide::both(1.0) - inc, colours)), reciprocal);
      } else {
        w = waveform<Wave>(t, inc, offsets, colours);
      }
      (i == 0 ? Wide() + w : Wide::load(&sum[k]) + w).store(&sum[k]);
    }
    f.copies[i].phase.v = phase;
    if (i == copies - 1) {
      __m128d last = f.copies[i].last_position.v;
      for (int k = 0; k < kFrames; ++k) {
        wrapped[k].v = _mm_cmplt_pd(position[k], last);
        last = position[k];
      }
    }
    f.copies[i].last_position.v = position[kFrames - 1];
  }
}

}  // namespace

SumOfCopiesPeriod SumOfCopiesKernel(uint32_t wave) {
  switch (wave) {
    case kWaveSine:
      return sum_of_copies<kWaveSine>;
    case kWaveSaw:
      return sum_of_copies<kWaveSaw>;
    case kWaveTriangle:
      return sum_of_copies<kWaveTriangle>;
    case kWavePulse:
      return sum_of_copies<kWavePulse>;
    case kWaveDoubleTriangle:
      return sum_of_copies<kWaveDoubleTriangle>;
    default:
      return sum_of_copies<0xFF>;
  }
}

}  // namespace exm::EXM_SIMD_NS
