// The bundle trailer: writing it, and reading it back with every count checked
// against the bytes at hand.
#include "player/bundle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace exm {
namespace {

// The footer's last 8 bytes. ReadBundleTrailer compares them at footer offset 16, after the 8-byte
// payload count, the 4-byte CRC and the 4-byte version: 8 + 4 + 4 + 8 = 24, which is
// kBundleFooterBytes.
constexpr std::string_view kFooterMagic{"EXMBNDL1", 8};
// Every tag is exactly four bytes, the width ReadBundleTrailer slices from each section header.
constexpr std::string_view kSongTag{"SONG", 4}, kBankTag{"BANK", 4}, kWaveTag{"WAVE", 4},
    kLineTag{"LINE", 4};
// A wave section before its samples: index, encoding, a zero byte, rate,
// frames, name length (then the name and the samples).
constexpr size_t kWaveHeaderBytes = 2 + 1 + 1 + 4 + 4 + 4;

// Built at compile time so that Crc32 can fold a whole byte with one lookup. Entry n is n taken
// through eight reflected shift-and-xor steps.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

// The writers are little-endian, low byte first, matching get, which shifts byte k left by 8*k.
// For example, put16 of 0x1234 appends 0x34 and then 0x12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void put_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Negative samples go through the uint16_t cast as two's complement, and get_samples casts back
// the same way, so -1 round-trips as 0xFF 0xFF.
void put_samples(std::vector<uint8_t>& out, const std::vector<int16_t>& samples) {
  for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
}

// Has no bounds check of its own, so every caller first makes sure that at + bytes stays within b.
uint64_t get(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(b[at + k]) << (8 * k);
  return v;
}
// An odd trailing byte would be dropped by size()/2, but read_wave and read_line refuse odd sample
// lengths before calling this.
std::vector<int16_t> get_samples(std::span<const uint8_t> b) {
  std::vector<int16_t> samples(b.size() / 2);
  for (size_t m = 0; m < samples.size(); ++m)
    samples[m] = static_cast<int16_t>(static_cast<uint16_t>(get(b, 2 * m, 2)));
  return samples;
}

// Each double is stored as its raw 64-bit pattern, and read_wave bit_casts it back to the same
// value.
void put_frames(std::vector<uint8_t>& out, const std::vector<double>& frames) {
  for (double v : frames) put64(out, std::bit_cast<uint64_t>(v));
}

void put_section(std::vector<uint8_t>& out, std::string_view tag,
                 const std::vector<uint8_t>& content) {
  put_bytes(out, tag);
  put32(out, static_cast<uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
}

// The fixed header holds index at 0, encoding at 2, an unread byte at 3, rate at 4, frames at 8
// and name length at 12. On failure it returns the reason and leaves `wave` partly filled.
std::optional<std::string> read_wave(std::span<const uint8_t> b, BundledWave* wave) {
  if (b.size() < kWaveHeaderBytes)
    return "damaged: a wave section of " + std::to_string(b.size()) +
           " bytes is shorter than its header";
  wave->index = static_cast<uint16_t>(get(b, 0, 2));
  const uint8_t encoding = b[2];
  wave->rate = static_cast<uint32_t>(get(b, 4, 4));
  wave->frames = static_cast<uint32_t>(get(b, 8, 4));
  const uint64_t name_bytes = get(b, 12, 4);
  if (encoding != static_cast<uint8_t>(BundledWaveEncoding::kDoubled) &&
      encoding != static_cast<uint8_t>(BundledWaveEncoding::kResampled) &&
      encoding != static_cast<uint8_t>(BundledWaveEncoding::kConverted))
    return "damaged: wave " + std::to_string(wave->index) + " has the unknown encoding " +
           std::to_string(encoding);
  wave->encoding = static_cast<BundledWaveEncoding>(encoding);
  // Compares name_bytes with the remainder instead of adding header and name, so nothing can wrap;
  // the size is already known to cover the header. What follows the name must be whole 16-bit
  // values: a 16-byte header, a 4-byte name and 7 more bytes are refused.
  if (name_bytes > b.size() - kWaveHeaderBytes || (b.size() - kWaveHeaderBytes - name_bytes) % 2)
    return "damaged: wave " + std::to_string(wave->index) + " has a name or samples cut short";
  wave->name.assign(reinterpret_cast<const char*>(b.data()) + kWaveHeaderBytes, name_bytes);
  // A converted wave carries 8-byte doubles after the name, and their count must equal `frames`:
  // 800 bytes give 100 frames, so a header saying 101 is refused.
  if (wave->encoding == BundledWaveEncoding::kConverted) {
    const std::span<const uint8_t> frames = b.subspan(kWaveHeaderBytes + name_bytes);
    if (frames.size() % 8 != 0)
      return "damaged: wave " + std::to_string(wave->index) + " has its frames cut short";
    if (frames.size() / 8 != wave->frames)
      return "damaged: wave " + std::to_string(wave->index) + " has " +
             std::to_string(wave->frames) + " frames in " + std::to_string(frames.size()) +
             " bytes";
    wave->converted.resize(frames.size() / 8);
    for (size_t m = 0; m < wave->converted.size(); ++m)
      wave->converted[m] = std::bit_cast<double>(get(frames, 8 * m, 8));
    return std::nullopt;
  }
  wave->samples = get_samples(b.subspan(kWaveHeaderBytes + name_bytes));
  // For n samples a doubled wave allows 2n or 2n+1 frames, the extra one being a trailing zero; 10
  // samples allow 20 or 21. A resampled wave's frames are not checked.
  if (wave->encoding == BundledWaveEncoding::kDoubled &&
      (wave->frames < 2 * wave->samples.size() || wave->frames > 2 * wave->samples.size() + 1))
    return "damaged: wave " + std::to_string(wave->index) + " has " + std::to_string(wave->frames) +
           " frames for " + std::to_string(wave->samples.size()) + " samples";
  return std::nullopt;
}

// Reads a 4-byte text length, the text and then 16-bit samples, with the same wrap-free and
// even-remainder checks as read_wave.
std::optional<std::string> read_line(std::span<const uint8_t> b, BundledLine* line) {
  if (b.size() < 4) return "damaged: a spoken line's section is shorter than its header";
  const uint64_t text_bytes = get(b, 0, 4);
  if (text_bytes > b.size() - 4 || (b.size() - 4 - text_bytes) % 2)
    return "damaged: a spoken line has its text or samples cut short";
  line->text.assign(reinterpret_cast<const char*>(b.data()) + 4, text_bytes);
  line->samples = get_samples(b.subspan(4 + text_bytes));
  return std::nullopt;
}

}  // namespace

// A resampled wave yields 0 because its 44100 Hz frames come from resampling it, not from the
// bundle. A doubled wave trusts its header's `frames`.
uint32_t BundledWaveFrameCount(const BundledWave& wave) {
  switch (wave.encoding) {
    case BundledWaveEncoding::kDoubled:
      return wave.frames;
    case BundledWaveEncoding::kConverted:
      return static_cast<uint32_t>(wave.converted.size());
    case BundledWaveEncoding::kResampled:
      break;
  }
  return 0;
}

// A sample is used only where it exists and both frames of its pair lie below `frames`; otherwise
// the result is 0. With 3 samples and 7 frames, frames 0..5 carry samples 0..2 and frame 6 is 0.
// Dividing by 32768 maps -32768 to -1.0. A converted wave's m is not range-checked, so callers
// stay below BundledWaveFrameCount.
double BundledWaveFrame(const BundledWave& wave, uint32_t m) {
  if (wave.encoding == BundledWaveEncoding::kConverted) return wave.converted[m];
  return m / 2 < wave.samples.size() && (m | 1) < wave.frames ? wave.samples[m / 2] / 32768.0 : 0.0;
}

// Starts from all ones and folds in each byte through the table, then xors with all ones at the
// end. An empty span gives 0.
uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes SONG first, then the empty BANK marker and then WAVE and LINE sections, because
// ReadBundleTrailer refuses WAVE or LINE before BANK.
std::vector<uint8_t> WriteBundleTrailer(const Bundle& bundle) {
  std::vector<uint8_t> out;
  put_section(out, kSongTag, bundle.song);
  if (bundle.with_waves) put_section(out, kBankTag, {});
  for (const BundledWave& wave : bundle.waves) {
    std::vector<uint8_t> content;
    put16(content, wave.index);
    content.push_back(static_cast<uint8_t>(wave.encoding));
    content.push_back(0);
    put32(content, wave.rate);
    put32(content, wave.frames);
    put32(content, static_cast<uint32_t>(wave.name.size()));
    put_bytes(content, wave.name);
    put_samples(content, wave.samples);
    put_frames(content, wave.converted);
    put_section(out, kWaveTag, content);
  }
  for (const BundledLine& line : bundle.lines) {
    std::vector<uint8_t> content;
    put32(content, static_cast<uint32_t>(line.text.size()));
    put_bytes(content, line.text);
    put_samples(content, line.samples);
    put_section(out, kLineTag, content);
  }
  // The count and the CRC cover only the sections; the footer itself is not included in either.
  const uint64_t payload = out.size();
  const uint32_t crc = Crc32(out);
  put64(out, payload);
  put32(out, crc);
  put32(out, kBundleVersion);
  put_bytes(out, kFooterMagic);
  return out;
}

std::optional<std::string> ReadBundleTrailer(std::span<const uint8_t> file, uint64_t offset,
                                             Bundle* out) {
  *out = Bundle{};
  // Subtracts only after showing that offset <= size, so a huge offset cannot wrap.
  if (offset > file.size() || file.size() - offset < kBundleFooterBytes)
    return "truncated: the program ends before its song";
  // The footer is the file's last 24 bytes whatever the offset is. It holds the count at 0, the
  // CRC at 8, the version at 12 and the magic at 16.
  const std::span<const uint8_t> footer = file.last(kBundleFooterBytes);
  if (std::memcmp(footer.data() + 16, kFooterMagic.data(), kFooterMagic.size()) != 0)
    return "truncated or damaged: the program does not end with its song's trailer";
  const uint64_t payload_bytes = get(footer, 0, 8);
  const uint32_t crc = static_cast<uint32_t>(get(footer, 8, 4));
  const uint32_t version = static_cast<uint32_t>(get(footer, 12, 4));
  if (version != kBundleVersion)
    return "damaged: trailer version " + std::to_string(version) + ", this program reads " +
           std::to_string(kBundleVersion);
  // The payload must fill exactly the gap between the offset and the footer: a 1000-byte file with
  // offset 900 needs a count of 76.
  const uint64_t found = file.size() - offset - kBundleFooterBytes;
  if (payload_bytes != found)
    return "damaged: the trailer holds " + std::to_string(found) + " bytes, its footer says " +
           std::to_string(payload_bytes);
  const std::span<const uint8_t> payload = file.subspan(offset, found);
  // The whole payload is checked before any section is parsed. An empty payload passes here, since
  // its count and CRC are 0, and is then refused for having no song.
  if (Crc32(payload) != crc) return "damaged: the song's checksum does not match";

  bool have_song = false;
  size_t at = 0;
  // Each section needs an 8-byte header (tag and 32-bit length) and then its content. `at` moves
  // past both, so the loop either ends exactly at the payload's end or returns.
  while (at < payload.size()) {
    if (payload.size() - at < 8) return "damaged: a section header is cut short";
    const std::string_view tag(reinterpret_cast<const char*>(payload.data()) + at, 4);
    const uint64_t size = get(payload, at + 4, 4);
    if (size > payload.size() - at - 8)
      return "damaged: section " + std::string(tag) + " runs past the trailer";
    const std::span<const uint8_t> content = payload.subspan(at + 8, size);
    at += 8 + size;
    if (tag == kSongTag) {
      if (have_song) return "damaged: two songs";
      have_song = true;
      out->song.assign(content.begin(), content.end());
    } else if (tag == kBankTag) {
      // BANK carries no content; it only switches on with_waves and may occur once.
      if (out->with_waves || !content.empty()) return "damaged: a second or non-empty BANK";
      out->with_waves = true;
    } else if (tag == kWaveTag || tag == kLineTag) {
      if (!out->with_waves) return "damaged: section " + std::string(tag) + " before BANK";
      if (tag == kLineTag) {
        BundledLine line;
        if (auto why = read_line(content, &line)) return why;
        out->lines.push_back(std::move(line));
        continue;
      }
      BundledWave wave;
      if (auto why = read_wave(content, &wave)) return why;
      // Duplicate wave indexes are refused. Duplicate line texts are accepted, and Bundle::line
      // returns the first match.
      for (const BundledWave& other : out->waves) {
        if (other.index == wave.index)
          return "damaged: wave " + std::to_string(wave.index) + " is carried twice";
      }
      out->waves.push_back(std::move(wave));
    } else {
      return "damaged: unknown section " + std::string(tag);
    }
  }
  if (!have_song) return "damaged: no song";
  return std::nullopt;
}

}  // namespace exm
