// The sampled sounds the engine borrows from the system: the bank of waves
// filled once at start-up and the speech synthesizer a Speech node calls. The
// program supplies both (platform/sound_bank.h, platform/speech.h); without
// them the bank stays empty and speech gives empty samples.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/stereo.h"

namespace exm {

struct Song;

constexpr int kMaxWaves = 512;

// Wave k: `wave_length[k]` frames at `wave_data[k]`, left = right. Entries
// not filled have length 0 and no data.
struct SampleBank {
  uint32_t wave_length[kMaxWaves];
  StereoValue* wave_data[kMaxWaves];
};

// The waves a song can play: those its GmSample nodes reachable from the root
// and the channels name. A loader may leave every other wave empty.
using WaveSet = std::bitset<kMaxWaves>;
WaveSet WavesNamedBy(const Song& song);

struct SampleSources {
  // Fills the empty `bank` at start-up (through AllocateWave) for `song`;
  // returns the number of bytes read from the bank file.
  std::function<int32_t(const Song& song, SampleBank& bank)> load_bank;
  // Speaks `text`, written in the speech markup, into 16-bit mono samples at
  // 44100 Hz. Leaves `samples` empty when it cannot. Runs on the render thread.
  std::function<void(std::string_view text, std::vector<int16_t>& samples)> speak;
};

// The sources of every later StartEngine and Speech node (none until set).
void SetSampleSources(SampleSources sources);
const SampleSources& GetSampleSources();

// Gives wave k of `bank` `frames` zero frames from the node memory (freed when
// the engine shuts down) and returns them; null for 0 frames.
StereoValue* AllocateWave(SampleBank& bank, int k, uint32_t frames);

}  // namespace exm
