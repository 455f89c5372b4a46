// Reading General MIDI sample banks. Every offset is checked against the bytes
// at hand and every size field is cut to them: a damaged file gives fewer or
// shorter waves, never a read outside the file.
#include "platform/sound_bank.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "engine/sample_bank.h"
#include "engine/song_file.h"
#include "platform/files.h"
#include "platform/resample.h"

namespace exm {
namespace {

// Frames a SoundFont may give in all, at 44100 Hz (25 minutes): sample rates
// and lengths come from the file, and a bank beyond this is not plausible.
constexpr size_t kMaxSoundFontFrames = size_t{1} << 26;
constexpr uint32_t kMinSampleRate = 4000, kMaxSampleRate = 192000;
constexpr size_t kSampleHeaderBytes = 46;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // Bytes past the end read as zero.
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (at + k < b.size()) v |= static_cast<uint32_t>(b[at + k]) << (8 * k);
  }
  return v;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
bool tag_at(std::span<const uint8_t> b, size_t at, const char* tag) {
  return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}
bool looks_like_id(std::span<const uint8_t> b, size_t at, size_t end) {
  if (at + 8 > end) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (b[at + k] < 0x20 || b[at + k] > 0x7E) return false;
  }
  return true;
}

struct Chunk {
  size_t id;    // offset of the 4-byte id
  size_t data;  // offset of the content
  size_t size;  // content bytes, cut to what the enclosing range holds
};

// The chunks of [begin, end). An odd-sized chunk is followed by a pad byte,
// which some files leave out: the pad is skipped unless a chunk header starts
// right after the content and none after the pad.
template <typename Visit>
void for_each_chunk(std::span<const uint8_t> b, size_t begin, size_t end, Visit visit) {
  end = std::min(end, b.size());
  size_t at = begin;
  while (at + 8 <= end) {
    const uint32_t declared = le32(b, at + 4);
    const size_t data = at + 8;
    const size_t size = std::min<size_t>(declared, end - data);
    visit(Chunk{at, data, size});
    if (size < declared) return;
    size_t next = data + size;
    if (declared % 2 == 1) {
      const bool pad_then_chunk = next < end && b[next] == 0 && looks_like_id(b, next + 1, end);
      if (pad_then_chunk || !looks_like_id(b, next, end)) next += 1;
    }
    at = next;
  }
}

// A LIST chunk's type, or "".
std::string list_type(std::span<const uint8_t> b, const Chunk& c) {
  if (!tag_at(b, c.id, "LIST") || c.size < 4) return {};
  return std::string(reinterpret_cast<const char*>(b.data() + c.data), 4);
}

std::string printable_name(const uint8_t* text, size_t max) {
  std::string name;
  for (size_t k = 0; k < max && text[k] != 0; ++k) {
    name += (text[k] >= 0x20 && text[k] <= 0x7E) ? static_cast<char>(text[k]) : '?';
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// The INFO name and the sample rate of each DLS wave, by the offset of its
// "data" tag. Only for listing: the waves themselves come from the byte scan.
struct DlsWaveInfo {
  std::string name;
  uint32_t rate = 0;
  WaveTuning tuning;
};

// A "wsmp" chunk: its unity note, fine tuning and first loop.
WaveTuning dls_tuning(std::span<const uint8_t> b, const Chunk& c) {
  WaveTuning t;
  if (c.size < 20) return t;
  const uint32_t header = le32(b, c.data);
  t.known = true;
  t.root_key = le16(b, c.data + 4);
  t.cents = static_cast<int16_t>(le16(b, c.data + 6));
  const size_t loop = c.data + header;
  if (le32(b, c.data + 16) > 0 && header <= c.size && loop + 16 <= c.data + c.size) {
    t.looped = true;
    t.loop_start = le32(b, loop + 8);
    t.loop_end = t.loop_start + le32(b, loop + 12);
  }
  return t;
}
std::map<size_t, DlsWaveInfo> dls_wave_info(std::span<const uint8_t> b) {
  std::map<size_t, DlsWaveInfo> info;
  if (!tag_at(b, 0, "RIFF") || !tag_at(b, 8, "DLS ")) return info;
  for_each_chunk(b, 12, size_t{8} + le32(b, 4), [&](const Chunk& pool) {
    if (list_type(b, pool) != "wvpl") return;
    for_each_chunk(b, pool.data + 4, pool.data + pool.size, [&](const Chunk& wave) {
      if (list_type(b, wave) != "wave") return;
      DlsWaveInfo w;
      std::optional<size_t> data_tag;
      for_each_chunk(b, wave.data + 4, wave.data + wave.size, [&](const Chunk& c) {
        if (tag_at(b, c.id, "fmt ") && c.size >= 8) w.rate = le32(b, c.data + 4);
        if (tag_at(b, c.id, "data")) data_tag = c.id;
        if (tag_at(b, c.id, "wsmp")) w.tuning = dls_tuning(b, c);
        if (list_type(b, c) == "INFO") {
          for_each_chunk(b, c.data + 4, c.data + c.size, [&](const Chunk& field) {
            if (tag_at(b, field.id, "INAM"))
              w.name = printable_name(b.data() + field.data, field.size);
          });
        }
      });
      if (data_tag) info[*data_tag] = w;
    });
  });
  return info;
}

}  // namespace

void ScanDls(std::span<const uint8_t> bytes, BankContents* out) {
  const std::span<const uint8_t> b = bytes.first(std::min(bytes.size(), kDlsReadLimit));
  *out = BankContents{};
  out->format = BankFormat::kDls;
  out->bytes_read = b.size();
  const auto info = dls_wave_info(b);
  size_t j = 0;
  while (j + 4 <= b.size() && out->waves.size() < kMaxWaves) {
    if (!tag_at(b, j, "data")) {
      ++j;
      continue;
    }
    // A size running past the bytes read is cut to them.
    const size_t available = b.size() - std::min(b.size(), j + 8);
    const size_t n = std::min<size_t>(le32(b, j + 4), available);
    BankWave wave;
    if (auto it = info.find(j); it != info.end()) {
      wave.name = it->second.name;
      wave.original_rate = it->second.rate;
      wave.tuning = it->second.tuning;
    }
    wave.sample_total = static_cast<uint32_t>(n / 2);
    wave.frames.assign(n, 0.0);
    for (size_t m = 0; m < n / 2; ++m) {
      const auto s = static_cast<int16_t>(le16(b, j + 8 + 2 * m));
      const double v = s / 32768.0;
      wave.frames[2 * m] = v;
      wave.frames[2 * m + 1] = v;
    }
    out->waves.push_back(std::move(wave));
    // Bytes of a converted payload are never searched, nor the first after it.
    j += 8 + 2 * (n / 2) + 1;
  }
}

std::vector<double> ConvertSoundFontWave(std::span<const uint8_t> samples, uint32_t rate,
                                         std::string* error) {
  std::vector<double> in(samples.size() / 2);
  for (size_t m = 0; m < in.size(); ++m)
    in[m] = static_cast<int16_t>(le16(samples, 2 * m)) / 32768.0;
  return ResampleTo44100(in, rate, error);
}

std::string ReadSoundFont(std::span<const uint8_t> b, BankContents* out, const WaveSet* wanted,
                          SoundFontWaves waves) {
  *out = BankContents{};
  out->format = BankFormat::kSoundFont2;
  out->bytes_read = b.size();
  if (!tag_at(b, 0, "RIFF") || !tag_at(b, 8, "sfbk")) return "not a SoundFont";
  std::optional<Chunk> smpl, shdr;
  int major_version = 0;
  for_each_chunk(b, 12, size_t{8} + le32(b, 4), [&](const Chunk& list) {
    const std::string type = list_type(b, list);
    for_each_chunk(b, list.data + 4, list.data + list.size, [&](const Chunk& c) {
      if (type == "INFO" && tag_at(b, c.id, "ifil") && c.size >= 4) major_version = le16(b, c.data);
      if (type == "sdta" && tag_at(b, c.id, "smpl")) smpl = c;
      if (type == "pdta" && tag_at(b, c.id, "shdr")) shdr = c;
    });
  });
  if (major_version >= 3) return "a SoundFont 3 (compressed samples); only SoundFont 2 is read";
  if (!smpl) return "a SoundFont without a \"smpl\" chunk of samples";
  if (!shdr) return "a SoundFont without a \"shdr\" chunk of sample headers";

  const size_t words = smpl->size / 2;
  const size_t records = shdr->size / kSampleHeaderBytes;
  // A header makes a wave unless the frames so far leave no room for it. The
  // count uses each wave's resampled length; frames_out bounds it from above, so
  // when the bounds leave room for every wave, the waves outside `wanted` need
  // no resampling to be counted.
  const auto at_of = [&](size_t k) { return shdr->data + k * kSampleHeaderBytes; };
  // The samples of a wave that are used: at most those that convert to
  // kMaxSoundFontWaveFrames frames.
  const auto used_samples = [](uint32_t start, uint32_t end, uint32_t rate) {
    return std::min<size_t>(end - start, kMaxSoundFontWaveFrames * rate / kEngineRate);
  };
  const auto frames_out_of = [&](size_t k) -> size_t {
    const uint32_t start = le32(b, at_of(k) + 20), end = le32(b, at_of(k) + 24);
    const uint32_t rate = le32(b, at_of(k) + 36);
    const uint16_t type = le16(b, at_of(k) + 44);
    const bool in_smpl = (type & 0x8000) == 0 && start < end && end <= words;
    if (!in_smpl || rate < kMinSampleRate || rate > kMaxSampleRate) return 0;
    return used_samples(start, end, rate) * kEngineRate / rate + 1;
  };
  if (wanted != nullptr) {
    size_t bound = 0;
    for (size_t k = 0; k + 1 < records; ++k) bound += frames_out_of(k);
    if (bound > kMaxSoundFontFrames) wanted = nullptr;
  }
  // Without `wanted` the count uses the converted lengths.
  const bool keep_samples = waves == SoundFontWaves::kSamples && wanted != nullptr;
  size_t total_frames = 0;
  // The last record is the terminal one.
  for (size_t k = 0; k + 1 < records && out->waves.size() < kMaxWaves; ++k) {
    const size_t at = at_of(k);
    const uint32_t start = le32(b, at + 20), end = le32(b, at + 24);
    const uint32_t rate = le32(b, at + 36);
    const uint16_t type = le16(b, at + 44);
    if (type & 0x10) {
      // Refused as a whole: the waves of the headers before it go too.
      out->waves.clear();
      return "a SoundFont 3 (compressed samples); only SoundFont 2 is read";
    }
    const size_t frames_out = frames_out_of(k);
    if (frames_out == 0) continue;
    if (total_frames + frames_out > kMaxSoundFontFrames) continue;
    BankWave wave;
    wave.name = printable_name(b.data() + at, 20);
    wave.original_rate = rate;
    wave.sample_total = end - start;
    wave.tuning.known = true;
    wave.tuning.root_key = b[at + 40];
    wave.tuning.cents = static_cast<int8_t>(b[at + 41]);
    // Loop points outside the wave's own samples are not its loop.
    const uint32_t loop_start = le32(b, at + 28), loop_end = le32(b, at + 32);
    if (start <= loop_start && loop_start < loop_end && loop_end <= end) {
      wave.tuning.looped = true;
      wave.tuning.loop_start = loop_start - start;
      wave.tuning.loop_end = loop_end - start;
    }
    if (wanted == nullptr || wanted->test(out->waves.size())) {
      wave.sample_offset = smpl->data + 2 * size_t{start};
      wave.sample_count = used_samples(start, end, rate);
      if (!keep_samples) {
        wave.frames = ConvertSoundFontWave(b.subspan(wave.sample_offset, 2 * wave.sample_count),
                                           rate, nullptr);
      }
    }
    total_frames += wanted == nullptr ? wave.frames.size() : frames_out;
    out->waves.push_back(std::move(wave));
  }
  return {};
}

std::string ReadSoundBank(std::span<const uint8_t> bytes, BankContents* out, const WaveSet* wanted,
                          SoundFontWaves waves) {
  if (tag_at(bytes, 0, "RIFF") && tag_at(bytes, 8, "DLS ")) {
    ScanDls(bytes, out);
    return {};
  }
  if (tag_at(bytes, 0, "RIFF") && tag_at(bytes, 8, "sfbk"))
    return ReadSoundFont(bytes, out, wanted, waves);
  *out = BankContents{};
  return "neither a DLS bank nor a SoundFont 2";
}

BankFile::BankFile(std::unique_ptr<ReadOnlyFile> file) : file_(std::move(file)) {}

BankFile::~BankFile() = default;

bool BankFile::read_at(size_t offset, std::span<uint8_t> out, std::string* error) const {
  bool ended = false;
  if (file_->read_at(offset, out, error, &ended)) return true;
  if (ended) *error = "the file has been cut short since start-up";
  return false;
}

std::string LoadSoundBankFile(const std::string& path, BankContents* out, const WaveSet* wanted,
                              SoundFontWaves waves, std::shared_ptr<const BankFile>* file) {
  *out = BankContents{};
  if (file != nullptr) file->reset();
  // A DLS bank is used up to its read limit, a SoundFont whole: the first bytes
  // tell which limit applies.
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadFileStart(path, &bytes, &error, 12)) return error;
  const bool soundfont = tag_at(bytes, 0, "RIFF") && tag_at(bytes, 8, "sfbk");
  if (soundfont) {
    // Mapped from the file kept open, the headers and the waves read are all
    // that comes from the disk.
    auto opened = std::make_unique<ReadOnlyFile>(path);
    const MappedFile mapped(*opened, kMaxSoundFontBytes);
    if (mapped.mapped()) {
      const std::string why = ReadSoundBank(mapped.bytes(), out, wanted, waves);
      if (file != nullptr && waves == SoundFontWaves::kSamples)
        *file = std::make_shared<const BankFile>(std::move(opened));
      return why;
    }
  }
  const bool read = soundfont ? ReadWholeFile(path, &bytes, &error, kMaxSoundFontBytes)
                              : ReadFileStart(path, &bytes, &error, kDlsReadLimit);
  if (!read) return error;
  return ReadSoundBank(bytes, out, wanted, SoundFontWaves::kConverted);
}

namespace {

// Why the file at `path` cannot be a bank, or "": it must be a regular file
// that can be opened and begins as a DLS bank or a SoundFont does.
std::string UnusableBank(const std::string& path) {
  std::string error;
  const std::optional<PathKind> kind = KindOfPath(path, &error);
  if (!kind) return "cannot be read: " + error;
  if (*kind == PathKind::kMissing) return "is missing";
  if (*kind == PathKind::kFolder) return "is a directory";
  if (*kind != PathKind::kRegularFile)
    return "is not a sound bank (a device, pipe or socket, not a file)";
  std::vector<uint8_t> start;
  if (!ReadFileStart(path, &start, &error, 12)) return "cannot be read: " + error;
  const bool dls = tag_at(start, 0, "RIFF") && tag_at(start, 8, "DLS ");
  const bool soundfont = tag_at(start, 0, "RIFF") && tag_at(start, 8, "sfbk");
  if (!dls && !soundfont) return "is not a sound bank (neither a DLS bank nor a SoundFont 2)";
  return {};
}

}  // namespace

BankChoice ChooseSoundBank(const std::optional<std::string>& option, std::string_view song_bank,
                           std::string_view folder) {
  BankChoice choice;
  if (option == "none") return choice;
  struct Candidate {
    std::string path;
    bool named;  // asked for by the option or the song
  };
  std::vector<Candidate> candidates;
  if (option) candidates.push_back({*option, true});
#ifdef _WIN32
  constexpr std::string_view kPathCharacters = "/\\:";
#else
  constexpr std::string_view kPathCharacters = "/";
#endif
  if (song_bank.find_first_of(kPathCharacters) != std::string_view::npos) {
    // A song names a bank of the system's folder (wave numbers mean something
    // only in that bank); a song from elsewhere must not open any file it likes.
    choice.notes.push_back("the song's sound bank \"" + PrintableText(song_bank) +
                           "\" is not a file name in " + std::string(folder) +
                           "; a bank elsewhere is given with --soundbank PATH");
  } else if (!song_bank.empty()) {
    candidates.push_back({std::string(folder) + std::string(song_bank), true});
  }
  candidates.push_back({std::string(folder) + std::string(kDefaultBankName), false});
#ifdef _WIN32
  if (folder == SystemBankFolder()) candidates.push_back({WindowsGmBank(), false});
#endif
  // Every named bank passed over is reported with its reason, whatever it is.
  std::vector<std::string> passed_over;
  for (const Candidate& candidate : candidates) {
    const std::string why = UnusableBank(candidate.path);
    if (why.empty()) {
      choice.path = candidate.path;
      break;
    }
    if (candidate.named)
      passed_over.push_back("sound bank " + PrintableText(candidate.path) + " " + why);
  }
  for (const std::string& note : passed_over) {
    choice.notes.push_back(
        note + "; " +
        (choice.path.empty() ? "sampled sounds stay silent" : "using " + choice.path));
  }
  return choice;
}

std::function<int32_t(const Song&, SampleBank&)> MakeBankLoader(std::optional<std::string> option) {
  return [option](const Song& song, SampleBank& bank) -> int32_t {
    const BankChoice choice = ChooseSoundBank(option, song.meta("soundbank"));
    for (const std::string& note : choice.notes)
      std::fprintf(stderr, "exemusic: %s\n", note.c_str());
    if (choice.path.empty()) return 0;
    BankContents contents;
    const WaveSet wanted = WavesNamedBy(song);
    std::shared_ptr<const BankFile> file;
    const std::string why =
        LoadSoundBankFile(choice.path, &contents, &wanted, SoundFontWaves::kSamples, &file);
    if (!why.empty()) {
      std::fprintf(stderr, "exemusic: sound bank %s not used: %s\n", choice.path.c_str(),
                   why.c_str());
      return 0;
    }
    std::string beyond;
    for (size_t k = contents.waves.size(); k < wanted.size(); ++k) {
      if (wanted.test(k)) beyond += (beyond.empty() ? "" : ", ") + std::to_string(k);
    }
    if (!beyond.empty()) {
      std::fprintf(stderr,
                   "exemusic: sound bank %s has %zu wave%s; GmSample wave=%s stays silent\n",
                   choice.path.c_str(), contents.waves.size(),
                   contents.waves.size() == 1 ? "" : "s", beyond.c_str());
    }
    std::vector<DeferredWave> deferred;
    for (size_t k = 0; k < contents.waves.size(); ++k) {
      if (!wanted.test(k)) continue;
      BankWave& wave = contents.waves[k];
      if (file != nullptr && wave.frames.empty() && wave.sample_count > 0) {
        deferred.push_back(
            {static_cast<int>(k), [file, offset = wave.sample_offset, count = wave.sample_count,
                                   rate = wave.original_rate](std::string* error) {
               std::vector<uint8_t> samples(2 * count);
               if (!file->read_at(offset, samples, error)) return std::vector<double>();
               return ConvertSoundFontWave(samples, rate, error);
             }});
        continue;
      }
      FillWave(bank, static_cast<int>(k), wave.frames);
    }
    if (!deferred.empty()) {
      std::vector<std::string> names(contents.waves.size());
      for (size_t k = 0; k < names.size(); ++k) names[k] = contents.waves[k].name;
      DeferWaves(bank, std::move(deferred),
                 [path = choice.path, names = std::move(names)](int k, const std::string& why) {
                   std::fprintf(stderr, "exemusic: sound bank %s: wave %d (%s) stays silent: %s\n",
                                path.c_str(), k, names[k].empty() ? "-" : names[k].c_str(),
                                why.c_str());
                 });
    }
    return static_cast<int32_t>(std::min<size_t>(contents.bytes_read, INT32_MAX));
  };
}

}  // namespace exm
