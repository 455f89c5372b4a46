// Tempo-synced lengths: a control value in [0, 1] picks one of 33 note lengths
// (in beats), which the song tempo turns into samples. Used by the glide and the
// arpeggiator here, and by the step gate and the delay lines.
#pragma once

#include <bit>
#include <cstdint>

#include "dsp/math_kernels.h"
#include "engine/kind.h"

namespace exm {

// Thirds are the nearest float32, given as bit patterns; the others are exact.
inline constexpr float NoteLengthTable[33] = {
    1.0f / 32,                          // 0
    std::bit_cast<float>(0x3D2AAAABu),  // 1/24
    3.0f / 64,
    1.0f / 16,
    std::bit_cast<float>(0x3DAAAAABu),  // 1/12
    3.0f / 32,
    1.0f / 8,
    std::bit_cast<float>(0x3E2AAAABu),  // 1/6
    3.0f / 16,
    1.0f / 4,
    std::bit_cast<float>(0x3EAAAAABu),  // 10: 1/3
    3.0f / 8,
    1.0f / 2,
    std::bit_cast<float>(0x3F2AAAABu),  // 2/3
    3.0f / 4,
    1.0f,
    std::bit_cast<float>(0x3FAAAAABu),  // 4/3
    3.0f / 2,
    2.0f,
    std::bit_cast<float>(0x402AAAABu),  // 8/3
    3.0f,                               // 20
    4.0f,
    6.0f,
    1.5f,
    2.5f,
    3.5f,
    4.5f,
    5.5f,
    6.5f,
    7.5f,
    3.0f,  // 30
    5.0f,
    7.0f,
};

// Length in samples, per lane: entry trunc(32 * clamp(v, 0, 1)) in beats, times
// 60 * 44100 / SongBpm in that order. A NaN lane survives the clamp and would
// convert to an index far outside the table; it reads entry 0.
inline StereoValue NoteLengthLookup(StereoValue v) {
  const StereoValue x = max_pd(StereoValue(), min_pd(StereoValue::both(1.0), v));
  const __m128i k = _mm_cvttpd_epi32(x * StereoValue::both(32.0));
  const auto left = static_cast<uint32_t>(_mm_cvtsi128_si32(k));
  const auto right = static_cast<uint32_t>(_mm_extract_epi32(k, 1));
  const StereoValue beats = StereoValue::pair(NoteLengthTable[left <= 32 ? left : 0],
                                              NoteLengthTable[right <= 32 ? right : 0]);
  return beats * k::k60 * k::k44100 / song_bpm();
}

}  // namespace exm
