// The SDL2 audio device behind the AudioDevice interface.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace exm {

// A device that pulls from `source` in SDL's callback, whatever number of
// frames SDL asks for.
std::unique_ptr<AudioDevice> OpenSdlAudio(AudioSource& source, std::string* error);

}  // namespace exm
