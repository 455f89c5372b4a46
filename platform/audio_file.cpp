// libsndfile writes into memory through its virtual I/O, so that the caller
// can replace the target file only once the whole file exists.
#include "platform/audio_file.h"

#include "platform/optional_libraries.h"
#if EXM_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/shared_library.h"
#include "platform/soxr_library.h"

namespace exm {
namespace {

constexpr int kRate = 44100;
constexpr int kOpusRate = 48000;

constexpr const char* kNoSndfile = "this exemusic was built without libsndfile: it writes WAV only";
constexpr const char* kNoSoxr =
    "this exemusic was built without libsoxr: it writes no Opus (48000 Hz)";

#if EXM_HAVE_SNDFILE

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
#if EXM_HAVE_SOXR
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
#else
  (void)samples, (void)frames, (void)out;
  *error = kNoSoxr;
  return false;
#endif
}

// libsndfile's reason for a failure, or `fallback` where it reports none
// ("No Error.").
std::string Reason(const SndfileLibrary& lib, SNDFILE* sf, const std::string& fallback) {
  const char* said = lib.strerror(sf);
  if (said == nullptr || *said == 0 || std::strcmp(said, "No Error.") == 0) return fallback;
  return said;
}

// NaN as silence and infinities as full scale: the encoders take finite
// samples only (MP3's aborts the process on others). Returns how many were
// replaced; `copy` holds the samples when any was.
int64_t ReplaceNonFinite(const float* samples, int64_t frames, std::vector<float>* copy) {
  int64_t replaced = 0;
  const size_t count = 2 * static_cast<size_t>(frames);
  for (size_t k = 0; k < count; ++k) {
    const float v = samples[k];
    if (std::isfinite(v)) continue;
    if (copy->empty()) copy->assign(samples, samples + count);
    (*copy)[k] = std::isnan(v) ? 0.0f : (v > 0 ? 1.0f : -1.0f);
    ++replaced;
  }
  return replaced;
}

// The CRC of an Ogg page (polynomial 0x04C11DB7, no reflection), computed
// with the checksum field zero.
uint32_t OggCrc(std::span<const uint8_t> page) {
  uint32_t crc = 0;
  for (uint8_t byte : page) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// An Opus stream of no samples: libsndfile ends a stream it was given no
// samples for without its last page, so the stream is written with one frame
// and its last page's granule position set to the pre-skip, which trims that
// frame away. False where the file is not laid out as expected.
bool TrimOpusToNothing(std::vector<uint8_t>* file) {
  std::vector<uint8_t>& d = *file;
  size_t last = 0, last_size = 0;
  for (size_t at = 0; at + 27 <= d.size();) {
    if (std::memcmp(d.data() + at, "OggS", 4) != 0 || at + 27 + d[at + 26] > d.size()) return false;
    size_t size = 27 + size_t{d[at + 26]};
    for (size_t k = 0; k < d[at + 26]; ++k) size += d[at + 27 + k];
    if (at + size > d.size()) return false;
    last = at;
    last_size = size;
    at += size;
  }
  // The pre-skip is bytes 10-11 of the OpusHead packet, on the first page.
  const size_t head = 27 + size_t{d[26]};
  if (last == 0 || d.size() < head + 19 || std::memcmp(d.data() + head, "OpusHead", 8) != 0 ||
      (d[last + 5] & 4) == 0) {
    return false;
  }
  const uint64_t pre_skip = d[head + 10] | (d[head + 11] << 8);
  for (int k = 0; k < 8; ++k) d[last + 6 + k] = static_cast<uint8_t>(pre_skip >> (8 * k));
  std::memset(d.data() + last + 22, 0, 4);
  const uint32_t crc = OggCrc(std::span(d).subspan(last, last_size));
  for (int k = 0; k < 4; ++k) d[last + 22 + k] = static_cast<uint8_t>(crc >> (8 * k));
  return true;
}

#endif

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

std::optional<std::string> AudioFileTypeUnavailable(AudioFileType type) {
  if (type == AudioFileType::kWav) return std::nullopt;
  if (!EXM_HAVE_SNDFILE) return kNoSndfile;
  if (type == AudioFileType::kOpus && !EXM_HAVE_SOXR) return kNoSoxr;
  return std::nullopt;
}

#if EXM_HAVE_SNDFILE

bool EncodeAudio(AudioFileType type, const float* samples, int64_t frames,
                 std::vector<uint8_t>* file, std::string* error) {
  const SndfileLibrary* sf_library = load_sndfile(error);
  if (sf_library == nullptr) return false;
  const SndfileLibrary& lib = *sf_library;
  std::vector<float> finite;
  if (const int64_t replaced = ReplaceNonFinite(samples, frames, &finite); replaced > 0) {
    std::fprintf(stderr,
                 "exemusic: %lld samples are not finite; written as silence (NaN) or full scale "
                 "(infinity)\n",
                 static_cast<long long>(replaced));
    samples = finite.data();
  }
  std::vector<float> resampled;
  if (type == AudioFileType::kOpus) {
    if (!ResampleForOpus(samples, frames, &resampled, error)) return false;
    samples = resampled.data();
    frames = static_cast<int64_t>(resampled.size() / 2);
  }
  const bool empty_opus = type == AudioFileType::kOpus && frames == 0;
  const float silence[2] = {0.0f, 0.0f};
  if (empty_opus) {
    samples = silence;
    frames = 1;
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
    *error = Reason(lib, nullptr, "libsndfile could not start the file");
    return false;
  }
  // Integer formats clip samples beyond full scale instead of wrapping them.
  lib.command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // FLAC and MP3 write their headers with the first samples: without any, the
  // headers are written now, for a valid stream of no samples.
  // (Vorbis writes its headers when opened; asked again, it writes them twice.)
  if (frames == 0 && (type == AudioFileType::kFlac || type == AudioFileType::kMp3))
    lib.command(sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  const sf_count_t written = lib.writef_float(sf, samples, frames);
  std::string reason = written == frames ? ""
                                         : Reason(lib, sf,
                                                  "the encoder took " + std::to_string(written) +
                                                      " of " + std::to_string(frames) + " frames");
  if (lib.close(sf) != 0 && reason.empty()) reason = "libsndfile could not finish the file";
  if (reason.empty() && empty_opus && !TrimOpusToNothing(file))
    reason = "the Opus stream is not laid out as expected";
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
  audio->samples.clear();
  audio->frames = 0;
  // Read in pieces until the end: a FLAC stream may leave its length unknown
  // (libsndfile then reports the largest count).
  constexpr sf_count_t kPiece = 1 << 16;
  for (;;) {
    const size_t at = audio->samples.size();
    audio->samples.resize(at + static_cast<size_t>(kPiece * info.channels));
    const sf_count_t n = lib.readf_float(sf, audio->samples.data() + at, kPiece);
    audio->samples.resize(at + static_cast<size_t>(std::max<sf_count_t>(n, 0) * info.channels));
    if (n <= 0) break;
    audio->frames += n;
  }
  lib.close(sf);
  if (info.frames != SF_COUNT_MAX && audio->frames != info.frames) {
    *error = "the file ends after " + std::to_string(audio->frames) + " of " +
             std::to_string(info.frames) + " frames";
    return false;
  }
  return true;
}

#else

bool EncodeAudio(AudioFileType, const float*, int64_t, std::vector<uint8_t>*, std::string* error) {
  *error = kNoSndfile;
  return false;
}

bool DecodeAudioFile(const std::string&, DecodedAudio*, std::string* error) {
  *error = "this exemusic was built without libsndfile: it reads no audio files";
  return false;
}

#endif

}  // namespace exm
