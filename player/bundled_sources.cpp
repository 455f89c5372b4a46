/*
 * Builds the sample sources of a bundle with waves: load_bank fills the bank from the bundle's
 * waves, and speak answers each Speech text from the bundle's lines. Both lambdas hold the
 * shared_ptr, so the bundle lives as long as the sources. Doubled and converted waves are written
 * into the bank at once. Resampled waves go to DeferWaves with a converter that repacks their
 * samples as little-endian bytes for ConvertSoundFontWave.
 */
#include "player/bundled_sources.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sound_bank.h"

namespace exm {

SampleSources MakeBundledSampleSources(std::shared_ptr<const Bundle> bundle) {
  SampleSources sources;
  sources.load_bank = [bundle](const Song&, SampleBank& bank) -> int32_t {
    size_t bytes = 0;
    std::vector<DeferredWave> deferred;
    for (size_t w = 0; w < bundle->waves.size(); ++w) {
      const BundledWave& wave = bundle->waves[w];
      // A wave's samples are counted before the kMaxWaves check, so a skipped wave's samples still
      // count. Converted frames count only for waves written, and the total is capped at
      // INT32_MAX.
      bytes += 2 * wave.samples.size();
      if (wave.index >= kMaxWaves) continue;
      if (wave.encoding == BundledWaveEncoding::kResampled) {
        // Captures the shared bundle and the wave's position w, so the converter stays valid
        // whenever the bank runs it.
        deferred.push_back({wave.index, [bundle, w](std::string* error) {
                              const BundledWave& from = bundle->waves[w];
                              std::vector<uint8_t> samples(2 * from.samples.size());
                              for (size_t m = 0; m < from.samples.size(); ++m) {
                                const auto s = static_cast<uint16_t>(from.samples[m]);
                                samples[2 * m] = static_cast<uint8_t>(s);
                                samples[2 * m + 1] = static_cast<uint8_t>(s >> 8);
                              }
                              return ConvertSoundFontWave(samples, from.rate, error);
                            }});
        continue;
      }
      bytes += 8 * wave.converted.size();
      const uint32_t frames = BundledWaveFrameCount(wave);
      StereoValue* data = AllocateWave(bank, wave.index, frames);
      for (uint32_t m = 0; m < frames; ++m) data[m] = StereoValue::both(BundledWaveFrame(wave, m));
    }
    if (!deferred.empty()) {
      DeferWaves(bank, std::move(deferred), [bundle](int k, const std::string& why) {
        std::string name = "-";
        for (const BundledWave& wave : bundle->waves) {
          // When several waves share the index, the last one that has a name gives the name.
          if (wave.index == k && !wave.name.empty()) name = wave.name;
        }
        std::fprintf(stderr, "exemusic: bundled wave %d (%s) stays silent: %s\n", k, name.c_str(),
                     why.c_str());
      });
    }
    return static_cast<int32_t>(std::min<size_t>(bytes, INT32_MAX));
  };
  sources.speak = [bundle](std::string_view text, std::vector<int16_t>& samples) {
    const BundledLine* line = bundle->line(text);
    samples = line != nullptr ? line->samples : std::vector<int16_t>{};
  };
  return sources;
}

}  // namespace exm
