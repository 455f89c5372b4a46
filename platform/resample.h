// Sample-rate conversion to the engine's 44100 Hz with libsoxr (high quality,
// one thread, no dither), under the standard floating-point mode whatever mode
// the calling thread is in, so that the same input gives the same output. Any
// thread may call it; the conversions run one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace exm {

constexpr uint32_t kEngineRate = 44100;

// `in` at `rate` Hz to 44100 Hz; about in.size() * 44100 / rate values, and
// at least one for input shorter than a frame at 44100 Hz (the input's mean).
// A rate of 44100 copies. Empty when the resampler cannot be used: the reason
// goes to `error`, or without it to standard error (a missing library once per
// process, with "resampled sounds stay silent").
std::vector<double> ResampleTo44100(std::span<const double> in, uint32_t rate,
                                    std::string* error = nullptr);
std::vector<int16_t> ResampleTo44100(std::span<const int16_t> in, uint32_t rate,
                                     std::string* error = nullptr);

}  // namespace exm
