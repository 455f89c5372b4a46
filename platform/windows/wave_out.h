// The system's wave-output device (WinMM), a device that plays one whole
// buffer (platform/whole_buffer_audio.h).
#pragma once

#include <memory>
#include <string>

#include "platform/whole_buffer_audio.h"

namespace exm {

// Opens the default device (WAVE_MAPPER) for 32-bit float stereo at 44100 Hz.
// Null with the reason when it cannot be opened (no sound card, or a device
// without float output).
std::unique_ptr<WholeBufferOutput> OpenWaveOut(std::string* error);

}  // namespace exm
