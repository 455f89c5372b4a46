// A song bundled with the player-only program: the trailer `exemusic bundle`
// appends to a copy of the program, and the mark inside the program that says
// where that trailer starts.
//
// The program file is [program image][payload][footer]. The payload is a run
// of sections, each a 4-byte tag, a 32-bit byte count and its bytes: "SONG"
// (the compiled song file, exactly one); with waves, an empty "BANK" followed
// by "WAVE" (a sample-bank wave) and "LINE" (a spoken line) sections. The
// 24-byte footer ends the file: the payload's
// 64-bit byte count, its CRC-32, the format version and the 8 bytes
// "EXMBNDL1". Every number is little-endian.
//
// The program image holds a mark (kBundleMarkMagic followed by a 64-bit
// offset), 0 in the program as built; bundling sets it to the payload's offset
// in the copy. A program whose mark is set must end in a whole, intact trailer
// that starts there: a truncated or damaged file is refused, never played as
// the program's own song.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace exm {

// How a bundled wave becomes the bank's frames at start-up, as the bank it
// came from converts it.
enum class BundledWaveEncoding : uint8_t {
  // Each 16-bit sample fills two frames at 44100 Hz; `frames` may be one more
  // than twice the samples (a last frame of 0), as in a DLS bank.
  kDoubled = 1,
  // 16-bit samples at `rate` Hz, resampled to 44100 Hz, as in a SoundFont.
  kResampled = 2,
  // The frames at 44100 Hz as 64-bit floats, converted when bundling: a
  // SoundFont's wave resampled ahead for a program that cannot resample it
  // itself (the Windows player, a web page).
  kConverted = 3,
};

struct BundledWave {
  uint16_t index = 0;  // the wave number GmSample nodes name
  BundledWaveEncoding encoding = BundledWaveEncoding::kDoubled;
  uint32_t rate = 0;    // Hz (kResampled)
  uint32_t frames = 0;  // frames at 44100 Hz (kDoubled)
  std::string name;     // as the bank names it, for messages
  std::vector<int16_t> samples;
  std::vector<double> converted;  // the frames (kConverted)
};

// A line of a Speech node: its text as the song holds it and the samples the
// synthesizer made of it at bundling time (16-bit mono at 44100 Hz; empty when
// it could not speak).
struct BundledLine {
  std::string text;
  std::vector<int16_t> samples;
};

struct Bundle {
  std::vector<uint8_t> song;  // the compiled song file ("EXM1...")
  // With waves, the program uses only the waves and lines it carries: no bank
  // and no synthesizer of the machine it runs on.
  bool with_waves = false;
  std::vector<BundledWave> waves;
  std::vector<BundledLine> lines;

  // The line spoken for `text`, or null when the bundle carries none.
  const BundledLine* line(std::string_view text) const {
    for (const BundledLine& l : lines) {
      if (l.text == text) return &l;
    }
    return nullptr;
  }
};

// The frames at 44100 Hz of a wave that needs no resampling (kDoubled,
// kConverted; 0 for kResampled), and frame m of it, one value for both lanes:
// kDoubled as a DLS bank's (each sample fills two frames, an odd last frame
// is 0).
uint32_t BundledWaveFrameCount(const BundledWave& wave);
double BundledWaveFrame(const BundledWave& wave, uint32_t m);

inline constexpr size_t kBundleFooterBytes = 24;
inline constexpr uint32_t kBundleVersion = 1;
// The mark's magic: 16 bytes that occur once in the player-only program.
inline constexpr std::string_view kBundleMarkMagic{"exm:bundle-mark\0", 16};

// The CRC-32 of ISO-HDLC (zlib's, PNG's): reflected polynomial 0xEDB88320.
uint32_t Crc32(std::span<const uint8_t> bytes);

// The payload and footer that follow the program image.
std::vector<uint8_t> WriteBundleTrailer(const Bundle& bundle);

// Reads the trailer of a program file whose mark says the payload starts at
// `offset`. Returns why it cannot be used ("truncated", "damaged: ..."), or
// nullopt with `out` filled. Never reads outside `file`.
std::optional<std::string> ReadBundleTrailer(std::span<const uint8_t> file, uint64_t offset,
                                             Bundle* out);

// (player/bundle_image.cpp) Makes `program` (the bytes of a player-only program) the image of a
// bundle: finds its one mark, drops a trailer it already carries and sets the mark to the image's
// length. Returns why it cannot ("not a player-only program"), or nullopt.
std::optional<std::string> PrepareBundleImage(std::vector<uint8_t>* program);

}  // namespace exm
