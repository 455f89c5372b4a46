/*
 * Builds the 44-byte stereo float header with little-endian helpers, and writes it with the
 * samples as two pieces of one platform write.
 */
#include "player/wav.h"

#include <cstring>
#include <span>

namespace exm {
namespace {

void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value & 0xFFFF);
  Put16(at + 2, value >> 16);
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> WavHeader(int64_t frames) {
  // Truncated to 32 bits, so frames must not exceed kMaxWavFrames; 44100 frames give 352800 data
  // bytes.
  const uint32_t data_bytes = static_cast<uint32_t>(frames * kBytesPerFrame);
  std::array<uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  Put32(&h[4], data_bytes + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 16);
  Put16(&h[20], 3);  // IEEE float
  Put16(&h[22], 2);
  Put32(&h[24], 44100);
  // 44100 frames per second times 8 bytes gives 352800 bytes per second.
  Put32(&h[28], 44100 * kBytesPerFrame);
  Put16(&h[32], kBytesPerFrame);
  Put16(&h[34], 32);
  std::memcpy(&h[36], "data", 4);
  Put32(&h[40], data_bytes);
  return h;
}

bool WriteWavFile(Platform& platform, const std::string& path, const float* samples, int64_t frames,
                  std::string* error) {
  const auto header = WavHeader(frames);
  const std::span<const uint8_t> pieces[] = {
      header,
      {reinterpret_cast<const uint8_t*>(samples), static_cast<size_t>(frames) * kBytesPerFrame},
  };
  return platform.write_file(path, pieces, error);
}

}  // namespace exm
