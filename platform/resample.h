// Sample-rate conversion to the engine's 44100 Hz with libsoxr (high quality,
// one thread, no dither), under the standard floating-point mode whatever mode
// the calling thread is in, so that the same input gives the same output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace exm {

constexpr uint32_t kEngineRate = 44100;

// `in` at `rate` Hz to 44100 Hz; about in.size() * 44100 / rate values. A
// rate of 44100 copies.
std::vector<double> ResampleTo44100(std::span<const double> in, uint32_t rate);
std::vector<int16_t> ResampleTo44100(std::span<const int16_t> in, uint32_t rate);

}  // namespace exm
