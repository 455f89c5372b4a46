#include "tools/audio_output.h"

#include <span>
#include <vector>

#include "platform/audio_file.h"
#include "platform/files.h"
#include "player/wav.h"

namespace exm {

namespace {

// Standard output ("-"), a device or a pipe takes the player's WAV unless its
// name says otherwise: the WAV's sizes are known before the first byte, so it
// needs no seeking back (render -o /dev/null times a render).
std::optional<AudioFileType> OutputType(const std::string& path) {
  if (const auto type = AudioFileTypeOf(path)) return type;
  if (path == "-" || IsDeviceOrPipe(path)) return AudioFileType::kWav;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckAudioOutputPath(const std::string& path) {
  if (const auto type = OutputType(path)) {
    if (const auto missing = AudioFileTypeUnavailable(*type)) {
      return "cannot write " + path + ": " + *missing;
    }
    return std::nullopt;
  }
  return "cannot tell the format of " + path + ": name it " + std::string(kAudioExtensions);
}

bool WriteAudioOutput(Platform& platform, const std::string& path, const float* samples,
                      int64_t frames, std::string* error) {
  const auto type = OutputType(path);
  if (!type) {
    *error = *CheckAudioOutputPath(path);
    return false;
  }
  if (*type == AudioFileType::kWav) {
    if (frames > kMaxWavFrames) {
      *error = "too long for a WAV file";
      return false;
    }
    return WriteWavFile(platform, path, samples, frames, error);
  }
  std::vector<uint8_t> file;
  if (!EncodeAudio(*type, samples, frames, &file, error)) return false;
  const std::span<const uint8_t> pieces[] = {file};
  return platform.write_file(path, pieces, error);
}

}  // namespace exm
