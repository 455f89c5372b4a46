// General MIDI sample banks: which file to load, and reading it. A DLS bank is
// scanned byte by byte for its "data" chunks (16-bit samples, each filling two
// frames); a SoundFont 2 gives one wave per sample header, resampled to
// 44100 Hz. The content decides the format, never the file name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sample_bank.h"

namespace exm {

struct SampleBank;
struct Song;
class ReadOnlyFile;

enum class BankFormat { kDls, kSoundFont2 };

// A wave's tuning and loop as the bank file stores them (a SoundFont's sample
// header, a DLS wave's "wsmp" chunk), for playing it in tune: at its own rate
// the wave sounds at `root_key` + `cents` / 100 as the file says (an instrument
// of the bank may tune it otherwise). Loop points count the wave's own samples
// from its start; a SoundFont always has them, and they mean something where
// the bank's instruments loop the wave.
struct WaveTuning {
  bool known = false;   // false: the file gives no tuning for this wave
  int root_key = 60;    // 0..127; 255 in a SoundFont: the wave has no pitch
  int cents = 0;        // fine tuning, cents
  bool looped = false;  // the loop points below are given
  uint32_t loop_start = 0, loop_end = 0;
};

struct BankWave {
  std::string name;            // empty where the file names none
  uint32_t original_rate = 0;  // Hz; 0 where the file does not say
  uint32_t sample_total = 0;   // the wave's samples at original_rate, as stored
  WaveTuning tuning;
  std::vector<double> frames;  // one value per frame (both lanes), at 44100 Hz
  // A SoundFont wave read: its 16-bit little-endian samples at original_rate
  // lie in the file, `sample_count` of them from byte `sample_offset`, for
  // ConvertSoundFontWave (with kSamples, frames stays empty).
  size_t sample_offset = 0;
  size_t sample_count = 0;
};

struct BankContents {
  BankFormat format = BankFormat::kDls;
  std::vector<BankWave> waves;  // at most 512, in file order
  size_t bytes_read = 0;        // bytes of the file the waves were taken from
};

// A SoundFont wave is cut to the samples that give at most this many frames at
// 44100 Hz (47.5 s): a header may describe a sample of any length, and a wave
// is converted whole when first played.
constexpr size_t kMaxSoundFontWaveFrames = size_t{1} << 21;
// A DLS bank is read up to this many bytes; a SoundFont whole.
constexpr size_t kDlsReadLimit = 0x9FFFFF;
constexpr std::string_view kSystemBankFolder = "/usr/share/sounds/sf2/";
constexpr std::string_view kDefaultBankName = "default-GM.sf2";
#ifdef _WIN32
// Windows has no folder of banks: a song's bank and default-GM.sf2 are looked
// for beside the program, and the system's own General MIDI bank,
// <system folder>\drivers\gm.dls, is the default.
std::string_view SystemBankFolder();
std::string WindowsGmBank();
#else
constexpr std::string_view SystemBankFolder() { return kSystemBankFolder; }
#endif

// The byte scan of a DLS file's first bytes (at most kDlsReadLimit are used).
void ScanDls(std::span<const uint8_t> bytes, BankContents* out);
// How a SoundFont's wanted waves are read: resampled into `frames`, or as the
// place of their samples in the file, to be read and resampled when first
// needed (resampling is most of the time a bank takes to load).
enum class SoundFontWaves { kConverted, kSamples };

// A SoundFont 2. Returns why the file cannot be used, or "" when `out` is filled.
// With `wanted`, the waves outside it may be left without frames (resampling
// every wave of a large bank is most of the start-up); the others, the names
// and which headers make waves stay as without it. With kSamples, the wanted
// waves get their samples' place instead of frames, unless the waves' lengths at
// 44100 Hz must be known to tell which headers make waves (a bank near the
// limit of frames): then they are converted as with kConverted.
std::string ReadSoundFont(std::span<const uint8_t> bytes, BankContents* out,
                          const WaveSet* wanted = nullptr,
                          SoundFontWaves waves = SoundFontWaves::kConverted);
// Either, by content. Returns why the bytes cannot be used, or "".
std::string ReadSoundBank(std::span<const uint8_t> bytes, BankContents* out,
                          const WaveSet* wanted = nullptr,
                          SoundFontWaves waves = SoundFontWaves::kConverted);
// A bank file kept open after start-up, to read the samples of waves read
// with kSamples when they are first needed.
class BankFile {
 public:
  explicit BankFile(std::unique_ptr<ReadOnlyFile> file);
  ~BankFile();
  BankFile(const BankFile&) = delete;
  BankFile& operator=(const BankFile&) = delete;

  // Reads out.size() bytes from byte `offset`; false, with the reason in
  // `error`, when the file no longer holds them (it was cut short since).
  bool read_at(size_t offset, std::span<uint8_t> out, std::string* error) const;

 private:
  std::unique_ptr<ReadOnlyFile> file_;
};

// Reads the file at `path` as a bank. Returns why it cannot be used, or "".
// With kSamples, `file` receives the open file the samples' places refer to
// (null where the waves were converted after all: a file that cannot be
// mapped is read whole, and its waves converted).
std::string LoadSoundBankFile(const std::string& path, BankContents* out,
                              const WaveSet* wanted = nullptr,
                              SoundFontWaves waves = SoundFontWaves::kConverted,
                              std::shared_ptr<const BankFile>* file = nullptr);

// A SoundFont wave's 16-bit little-endian samples at `rate` Hz as its frames
// at 44100 Hz: the conversion kConverted does. Empty when the resampler cannot
// be used, with the reason in `error` (without `error`, on standard error as
// ResampleTo44100 does).
std::vector<double> ConvertSoundFontWave(std::span<const uint8_t> samples, uint32_t rate,
                                         std::string* error);

// The bank file a song is played with: the path of --soundbank ("none": no
// bank), else the bank the song's metadata "soundbank" names in `folder`, else
// `folder`/default-GM.sf2; the first of these that is a bank file (a regular
// file that can be read and begins as a DLS bank or a SoundFont does). `notes`
// receives a line for each named bank passed over, with its path and why
// (missing, a directory, not a sound bank, cannot be read).
struct BankChoice {
  std::string path;  // empty: no bank
  std::vector<std::string> notes;
};
BankChoice ChooseSoundBank(const std::optional<std::string>& option, std::string_view song_bank,
                           std::string_view folder = SystemBankFolder());

// The start-up loader of the program: chooses the bank for the song being
// started, reads it and fills the engine's bank, with one line on standard
// error for each note or for a file that is not used. A SoundFont's waves are
// left to be converted on first need (engine/sample_bank.h), and a wave that
// cannot be gets a line on standard error when that happens.
std::function<int32_t(const Song&, SampleBank&)> MakeBankLoader(std::optional<std::string> option);

}  // namespace exm
