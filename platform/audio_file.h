// Compressed audio files through libsndfile: FLAC (24-bit), Ogg Vorbis, Ogg
// Opus (resampled to 48000 Hz with libsoxr, the only rates Opus takes) and
// MP3, chosen by the file name's extension; and reading any of them back. A
// build without libsndfile (or libsoxr, for Opus) writes WAV only.
// The 32-bit float WAV of the player is written by player/wav.h, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exm {

enum class AudioFileType { kWav, kFlac, kOgg, kOpus, kMp3 };

// The type of a file name's extension (case does not matter), or nullopt.
std::optional<AudioFileType> AudioFileTypeOf(std::string_view path);
inline constexpr std::string_view kAudioExtensions = ".wav, .flac, .ogg, .opus or .mp3";

// Why this exemusic cannot write or read `type` ("this exemusic was built
// without libsndfile: it writes WAV only"), or nullopt when it can.
std::optional<std::string> AudioFileTypeUnavailable(AudioFileType type);

// The sample rate a type is written at.
int AudioFileRate(AudioFileType type);

// Encodes `frames` stereo float frames at 44100 Hz as a whole file of `type`
// (not kWav). On failure returns false with libsndfile's reason.
bool EncodeAudio(AudioFileType type, const float* samples, int64_t frames,
                 std::vector<uint8_t>* file, std::string* error);

struct DecodedAudio {
  int channels = 0;
  int rate = 0;
  int64_t frames = 0;
  std::vector<float> samples;  // interleaved
};

// Reads any file libsndfile reads.
bool DecodeAudioFile(const std::string& path, DecodedAudio* audio, std::string* error);

}  // namespace exm
