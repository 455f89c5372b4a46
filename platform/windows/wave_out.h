// The system's wave-output device (WinMM) behind the AudioDevice interface.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace exm {

// Opens the default device (WAVE_MAPPER) for 32-bit float stereo at 44100 Hz;
// start() hands it the whole buffer at once. Null with the reason when the
// device cannot be opened (no sound card, or a device without float output).
std::unique_ptr<AudioDevice> OpenWaveOut(const float* frames, int64_t frame_count,
                                         std::string* error);

}  // namespace exm
