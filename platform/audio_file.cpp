// libsndfile writes into memory through its virtual I/O, so that the caller
// can replace the target file only once the whole file exists.
#include "platform/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/shared_library.h"
#include "platform/soxr_library.h"

namespace exm {
namespace {

constexpr int kRate = 44100;
constexpr int kOpusRate = 48000;

// libsndfile's functions, from the library loaded when a file is first
// written or read.
struct SndfileLibrary {
  decltype(&sf_open) open;
  decltype(&sf_open_virtual) open_virtual;
  decltype(&sf_strerror) strerror;
  decltype(&sf_command) command;
  decltype(&sf_writef_float) writef_float;
  decltype(&sf_readf_float) readf_float;
  decltype(&sf_close) close;
};

const SndfileLibrary* load_sndfile(std::string* error) {
  static SndfileLibrary sf;
  static std::string failure;
  static const bool loaded = [] {
    constexpr const char* kName = "libsndfile.so.1";
    void* library = OpenSharedLibrary(kName, &failure);
    return library != nullptr && ResolveFunction(library, kName, "sf_open", &sf.open, &failure) &&
           ResolveFunction(library, kName, "sf_open_virtual", &sf.open_virtual, &failure) &&
           ResolveFunction(library, kName, "sf_strerror", &sf.strerror, &failure) &&
           ResolveFunction(library, kName, "sf_command", &sf.command, &failure) &&
           ResolveFunction(library, kName, "sf_writef_float", &sf.writef_float, &failure) &&
           ResolveFunction(library, kName, "sf_readf_float", &sf.readf_float, &failure) &&
           ResolveFunction(library, kName, "sf_close", &sf.close, &failure);
  }();
  if (!loaded) {
    *error = failure;
    return nullptr;
  }
  return &sf;
}

// A growable in-memory file for sf_open_virtual.
struct MemoryFile {
  std::vector<uint8_t>* bytes;
  sf_count_t position = 0;
};

sf_count_t Length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size());
}

sf_count_t Seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? file->position
                                               : static_cast<sf_count_t>(file->bytes->size());
  if (base + offset < 0) return -1;
  file->position = base + offset;
  return file->position;
}

sf_count_t Read(void* to, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(file->bytes->size());
  const sf_count_t n = std::clamp<sf_count_t>(size - file->position, 0, count);
  if (n > 0) std::memcpy(to, file->bytes->data() + file->position, static_cast<size_t>(n));
  file->position += n;
  return n;
}

sf_count_t Write(const void* from, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const size_t end = static_cast<size_t>(file->position + count);
  if (end > file->bytes->size()) file->bytes->resize(end);
  std::memcpy(file->bytes->data() + file->position, from, static_cast<size_t>(count));
  file->position += count;
  return count;
}

sf_count_t Tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

int SndfileFormat(AudioFileType type) {
  switch (type) {
    case AudioFileType::kFlac:
      return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    case AudioFileType::kOgg:
      return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioFileType::kOpus:
      return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case AudioFileType::kMp3:
      return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    case AudioFileType::kWav:
      break;
  }
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

// 44100 Hz to 48000 Hz at libsoxr's high quality.
bool ResampleForOpus(const float* samples, int64_t frames, std::vector<float>* out,
                     std::string* error) {
  const SoxrLibrary* soxr = LoadSoxr(error);
  if (soxr == nullptr) return false;
  const size_t capacity = static_cast<size_t>(frames * kOpusRate / kRate + 64);
  out->assign(capacity * 2, 0.0f);
  const soxr_io_spec_t io = soxr->io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr->quality_spec(SOXR_HQ, 0);
  size_t done = 0;
  const soxr_error_t failed =
      soxr->oneshot(kRate, kOpusRate, 2, samples, static_cast<size_t>(frames), nullptr, out->data(),
                    capacity, &done, &io, &quality, nullptr);
  if (failed != nullptr) {
    *error = std::string("resampling to 48000 Hz failed: ") + failed;
    return false;
  }
  out->resize(done * 2);
  return true;
}

}  // namespace

std::optional<AudioFileType> AudioFileTypeOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "wav") return AudioFileType::kWav;
  if (extension == "flac") return AudioFileType::kFlac;
  if (extension == "ogg" || extension == "oga") return AudioFileType::kOgg;
  if (extension == "opus") return AudioFileType::kOpus;
  if (extension == "mp3") return AudioFileType::kMp3;
  return std::nullopt;
}

int AudioFileRate(AudioFileType type) { return type == AudioFileType::kOpus ? kOpusRate : kRate; }

bool EncodeAudio(AudioFileType type, const float* samples, int64_t frames,
                 std::vector<uint8_t>* file, std::string* error) {
  const SndfileLibrary* sf_library = load_sndfile(error);
  if (sf_library == nullptr) return false;
  const SndfileLibrary& lib = *sf_library;
  std::vector<float> resampled;
  if (type == AudioFileType::kOpus) {
    if (!ResampleForOpus(samples, frames, &resampled, error)) return false;
    samples = resampled.data();
    frames = static_cast<int64_t>(resampled.size() / 2);
  }
  file->clear();
  MemoryFile memory{file};
  SF_VIRTUAL_IO io = {Length, Seek, Read, Write, Tell};
  SF_INFO info = {};
  info.samplerate = AudioFileRate(type);
  info.channels = 2;
  info.format = SndfileFormat(type);
  SNDFILE* sf = lib.open_virtual(&io, SFM_WRITE, &info, &memory);
  if (sf == nullptr) {
    *error = lib.strerror(nullptr);
    return false;
  }
  // Integer formats clip samples beyond full scale instead of wrapping them.
  lib.command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t written = lib.writef_float(sf, samples, frames);
  std::string reason = written == frames ? "" : lib.strerror(sf);
  if (lib.close(sf) != 0 && reason.empty()) reason = "libsndfile could not finish the file";
  if (!reason.empty()) {
    *error = reason;
    return false;
  }
  return true;
}

bool DecodeAudioFile(const std::string& path, DecodedAudio* audio, std::string* error) {
  const SndfileLibrary* sf_library = load_sndfile(error);
  if (sf_library == nullptr) return false;
  const SndfileLibrary& lib = *sf_library;
  SF_INFO info = {};
  SNDFILE* sf = lib.open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    *error = lib.strerror(nullptr);
    return false;
  }
  audio->channels = info.channels;
  audio->rate = info.samplerate;
  audio->samples.assign(static_cast<size_t>(info.frames * info.channels), 0.0f);
  audio->frames = lib.readf_float(sf, audio->samples.data(), info.frames);
  audio->samples.resize(static_cast<size_t>(audio->frames * info.channels));
  lib.close(sf);
  if (audio->frames != info.frames) {
    *error = "the file ends after " + std::to_string(audio->frames) + " of " +
             std::to_string(info.frames) + " frames";
    return false;
  }
  return true;
}

}  // namespace exm
