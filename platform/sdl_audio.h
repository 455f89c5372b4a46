// The SDL2 audio device behind the AudioDevice interface.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace exm {

std::unique_ptr<AudioDevice> OpenSdlAudio(const float* frames, int64_t frame_count,
                                          std::string* error);

}  // namespace exm
