// Writing a rendering as the file an author asked for: the format follows the
// extension (the player's 32-bit float WAV, or FLAC, Ogg Vorbis, Opus, MP3).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace exm {

// An error message when `path` has no extension of a format that is written;
// "-" (standard output), a device or a pipe takes WAV.
std::optional<std::string> CheckAudioOutputPath(const std::string& path);

// Writes `frames` stereo frames as `path`, replacing an existing file only once
// the new one is complete.
bool WriteAudioOutput(Platform& platform, const std::string& path, const float* samples,
                      int64_t frames, std::string* error);

}  // namespace exm
