// The sampled sounds the engine borrows from the system: the bank of waves and
// the speech synthesizer a Speech node calls. The program supplies both
// (platform/sound_bank.h, platform/speech.h); without them the bank stays
// empty and speech gives empty samples.
//
// A loader fills a wave at start-up (AllocateWave) or leaves it to be converted
// on first need (DeferWaves): a thread converts those ahead in the order the
// song will play them, and a render thread that reaches a wave before it is
// ready converts it itself or waits for the thread converting it. Conversion is
// a pure function of the bank file, so the frames, and the render, are the same
// whoever converts them and whenever.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stereo.h"

namespace exm {

struct Song;

constexpr int kMaxWaves = 512;

class WaveConverter;  // engine/sample_bank.cpp

// Wave k: `wave_length[k]` frames at `wave_data[k]`, left = right, once
// `ready(k)`. Entries not filled have length 0 and no data.
struct SampleBank {
  SampleBank();
  ~SampleBank();  // as ClearBank
  SampleBank(const SampleBank&) = delete;
  SampleBank& operator=(const SampleBank&) = delete;

  // Whether wave k's length and data are final (every wave of a bank filled at
  // start-up is). An acquire load: what the converter wrote before is visible.
  bool ready(int k) const { return wave_state[k].load(std::memory_order_acquire) == kWaveReady; }

  static constexpr uint8_t kWaveReady = 0, kWavePending = 1, kWaveConverting = 2;

  uint32_t wave_length[kMaxWaves] = {};
  StereoValue* wave_data[kMaxWaves] = {};
  std::atomic<uint8_t> wave_state[kMaxWaves] = {};
  std::shared_ptr<WaveConverter> converter;  // the waves deferred, and their frames
};

// The waves a song can play: those its GmSample nodes reachable from the root
// and the channels name. A loader may leave every other wave empty.
using WaveSet = std::bitset<kMaxWaves>;
WaveSet WavesNamedBy(const Song& song);

struct SampleSources {
  // Fills the empty `bank` at start-up (through AllocateWave or DeferWaves) for
  // `song`; returns the number of bytes read from the bank file.
  std::function<int32_t(const Song& song, SampleBank& bank)> load_bank;
  // Speaks `text`, written in the speech markup, into 16-bit mono samples at
  // 44100 Hz. Leaves `samples` empty when it cannot. Runs on the render thread.
  std::function<void(std::string_view text, std::vector<int16_t>& samples)> speak;
  // Hears of the song about to be rendered, before any Speech node speaks (the
  // song may choose its synthesizer); at every StartEngine.
  std::function<void(const Song& song)> choose_speech;
  // Whether StartEngine starts a thread that converts the deferred waves ahead
  // of the render; without it each is converted by the render thread that
  // first needs it.
  bool convert_ahead = true;
};

// The sources of every later StartEngine and Speech node (none until set).
void SetSampleSources(SampleSources sources);
const SampleSources& GetSampleSources();

// Gives wave k of `bank` `frames` zero frames from the node memory (freed when
// the engine shuts down) and returns them; null for 0 frames.
StereoValue* AllocateWave(SampleBank& bank, int k, uint32_t frames);
// Wave k of `bank` from plain frames at 44100 Hz, one value per frame (both
// lanes get it): what a bank reader hands the engine.
void FillWave(SampleBank& bank, int k, std::span<const double> frames);

// A deferred wave's conversion: its frames at 44100 Hz, one value per frame
// (both lanes), or none with the reason in `error`. Called once, on whichever
// thread first needs the wave or converts ahead; waves may be converted on
// several threads at once. A conversion may still be running after the bank
// has ended (ClearBank does not wait for it): it must own what it uses.
using WaveConversion = std::function<std::vector<double>(std::string* error)>;
struct DeferredWave {
  int index;
  WaveConversion convert;
};
// Hears of a wave whose conversion failed (it stays empty, as a missing wave),
// on the thread that tried, while the bank lasts; it must own what it uses.
using WaveFailure = std::function<void(int index, const std::string& why)>;

// Leaves the waves of the empty `bank` named in `waves` to be converted on
// first need; `failed` hears of each that cannot be (none may throw).
void DeferWaves(SampleBank& bank, std::vector<DeferredWave> waves, WaveFailure failed);

// Converts the deferred waves of `bank` on a thread of their own, those named
// in `order` first and in that order, until all are ready or the bank ends
// (the wave in hand then is finished and dropped, without waiting for it).
void ConvertAhead(SampleBank& bank, const std::vector<int>& order);

// Makes wave k ready: converts it on the calling thread unless another thread
// is converting it, in which case it waits for that one. The first use of a
// wave that `ready` does not report ready calls it.
void AwaitWave(SampleBank& bank, int k);

// Returns the bank to empty. Its thread converting ahead is told to end and
// not waited for; the bank is not touched by it any more.
void ClearBank(SampleBank& bank);

}  // namespace exm
