// What the Windows build does without the optional libraries of the Linux
// build: audio files other than WAV (libsndfile), loudness (libebur128; the
// plain sample statistics are still measured), file notifications (inotify).
// Each says so where it is asked for.
#include <windows.h>
// The headers below need windows.h first.
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "platform/audio_file.h"
#include "platform/file_watch.h"
#include "platform/loudness.h"
#include "platform/process.h"

namespace exm {

std::optional<AudioFileType> AudioFileTypeOf(std::string_view path) {
  // The dot must come after the last separator of either kind: "a.b\song" has no extension, while
  // "x/song.WAV" gives "WAV".
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return std::nullopt;
  std::string extension(path.substr(dot + 1));
  // Extensions match case-insensitively. The cast to unsigned char keeps bytes above 127 valid for
  // tolower.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "wav") return AudioFileType::kWav;
  if (extension == "flac") return AudioFileType::kFlac;
  if (extension == "ogg" || extension == "oga") return AudioFileType::kOgg;
  if (extension == "opus") return AudioFileType::kOpus;
  if (extension == "mp3") return AudioFileType::kMp3;
  return std::nullopt;
}

// Opus files take 48000 Hz and every other type takes 44100 Hz.
int AudioFileRate(AudioFileType type) { return type == AudioFileType::kOpus ? 48000 : 44100; }

bool EncodeAudio(AudioFileType, const float*, int64_t, std::vector<uint8_t>*, std::string* error) {
  *error = "the Windows build writes WAV only (other formats need libsndfile)";
  return false;
}

bool DecodeAudioFile(const std::string&, DecodedAudio*, std::string* error) {
  *error = "the Windows build reads no audio files (that needs libsndfile)";
  return false;
}

LoudnessReport MeasureLoudness(const float* samples, int64_t frames) {
  static std::once_flag once;
  // The notice is printed once per process, however many times and from whatever threads loudness
  // is asked for.
  std::call_once(once, [] {
    std::fputs("exemusic: the Windows build has no libebur128; loudness is not measured\n", stderr);
  });
  LoudnessReport report;
  report.frames = frames;
  double sum[2] = {0, 0};
  // `samples` holds 2 * frames interleaved values. Even indices are channel 0 and odd indices are
  // channel 1.
  for (int64_t k = 0; k < 2 * frames; ++k) {
    float x = samples[k];
    // NaN and infinity are counted, then treated as silence so they touch neither the sums nor the
    // peaks.
    if (!std::isfinite(x)) {
      ++report.non_finite;
      x = 0.0f;
    }
    if (x != 0.0f) report.all_zero = false;
    const int channel = static_cast<int>(k & 1);
    sum[channel] += x;
    report.sample_peak[channel] = std::max(report.sample_peak[channel], std::fabs(double{x}));
  }
  for (int channel = 0; channel < 2; ++channel)
    report.dc_offset[channel] = frames > 0 ? sum[channel] / static_cast<double>(frames) : 0.0;
  // Minus infinity stands for loudness that was not measured.
  report.integrated_lufs = -std::numeric_limits<double>::infinity();
  return report;
}

std::unique_ptr<FileWatch> OpenFileWatch(std::string* error) {
  *error = "the Windows build does not watch files";
  return nullptr;
}

int64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  // Gives 0 when the counters cannot be read. Otherwise gives the process's peak working set in
  // bytes.
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.PeakWorkingSetSize);
}

}  // namespace exm
