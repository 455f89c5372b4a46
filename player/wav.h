// The WAV file the player and the render command write: RIFF/WAVE, IEEE float,
// 2 channels, 44100 Hz, 32 bits per sample, no chunk but "fmt " and "data".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace exm {

constexpr int kWavHeaderBytes = 44;
constexpr int kBytesPerFrame = 8;
// The largest frame count whose data size still fits the 32-bit size fields.
constexpr int64_t kMaxWavFrames = (int64_t{0xFFFFFFFF} - 36) / kBytesPerFrame;

// The 44 header bytes for `frames` stereo float32 frames (0 <= frames <= kMaxWavFrames).
std::array<uint8_t, kWavHeaderBytes> WavHeader(int64_t frames);

// Writes the header and the first `frames` frames of `samples` (2 floats per
// frame) as the file `path`, replacing it only once complete.
bool WriteWavFile(Platform& platform, const std::string& path, const float* samples, int64_t frames,
                  std::string* error);

}  // namespace exm
