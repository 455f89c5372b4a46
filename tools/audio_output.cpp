#include "tools/audio_output.h"

#include <span>
#include <vector>

#include "platform/audio_file.h"
#include "player/wav.h"

namespace exm {

std::optional<std::string> CheckAudioOutputPath(const std::string& path) {
  if (AudioFileTypeOf(path)) return std::nullopt;
  return "cannot tell the format of " + path + ": name it " + std::string(kAudioExtensions);
}

bool WriteAudioOutput(Platform& platform, const std::string& path, const float* samples,
                      int64_t frames, std::string* error) {
  const auto type = AudioFileTypeOf(path);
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
