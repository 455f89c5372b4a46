// Waves converted on first need: a song renders to the same bytes whether its
// waves were filled at start-up, converted ahead on a thread of their own, or
// converted by the render threads that reach them (slowly or not, on one or two
// threads); each is converted once; a failed conversion is reported and the
// wave stays silent; the waves are converted ahead in the order the song
// first plays them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/sample_bank.h"
#include "tests/support/render.h"
#include "tests/support/song_builder.h"

namespace exm {
namespace {

// A global looping bed (wave 5); channel 1 plays wave 11 from beat 0 (its
// high keys) and wave 300 from beat 1.5 (its low keys), channel 0 wave 7 from
// beat 1; channel 2's wave 40 is never played.
Song WavesSong() {
  return test::CompileSongText(R"(
    tempo 120
    length 66150
    instrument hit {
      env = Envelope(0, 0, 1, 0.1, VoiceVelocity(1))
      out = VoiceRoot(SamplePlayer(GmSample() wave=7, 0, 0, 0, 0, 1, 0), env, IsActive(env))
    }
    instrument low {
      env = Envelope(0, 0, 1, 0.1, VoiceVelocity(1))
      smp = SamplePlayer(GmSample() wave=300, 0, Add(VoiceNote(1), -0.5), 0, 0, 1, 0)
      out = VoiceRoot(smp, env, IsActive(env))
    }
    instrument high {
      env = Envelope(0, 0, 1, 0.1, VoiceVelocity(1))
      out = VoiceRoot(SamplePlayer(GmSample() wave=11, 0, 0, 0, 0, 1, 0), env, IsActive(env))
    }
    instrument unplayed {
      env = Envelope(0, 0, 1, 0.1, VoiceVelocity(1))
      out = VoiceRoot(SamplePlayer(GmSample() wave=40, 0, 0, 0, 0, 1, 0), env, IsActive(env))
    }
    channel 0 {
      hits = VoiceManager(hit, 0, 0, 0) poly=8
      ChannelRoot(ChannelInstruments(hits), 0.5)
    }
    channel 1 {
      lows = VoiceManager(low, 0, 0, 0) keys=0..59 poly=8
      highs = VoiceManager(high, 0, 0, 0) keys=60..127 poly=8
      ChannelRoot(ChannelInstruments(lows, highs), 0.5)
    }
    channel 2 {
      never = VoiceManager(unplayed, 0, 0, 0) poly=8
      ChannelRoot(ChannelInstruments(never), 0.5)
    }
    bed = SamplePlayer(GmSample() wave=5, 0, 0, 0, 0.1, 0.9, 0.5) loop
    root = MasterOut(Sum(ch0, ch1, ch2, Mul(bed, 0.3)), 0.8)
    pattern hits step=1 vel=100 { c4 c4 }
    pattern keys step=1/2 vel=90 { c5 . . c3 }
    play 0 hits at 1
    play 1 keys at 0
  )");
}

const std::vector<int> kSongWaves = {5, 7, 11, 40, 300};

// Wave k of the made-up bank: a tone of its own length and pitch.
std::vector<double> WaveFrames(int k) {
  std::vector<double> frames(2000 + 37 * k);
  for (size_t m = 0; m < frames.size(); ++m) frames[m] = 0.5 * std::sin(m * (k + 1) * 0.001);
  return frames;
}

// Each wave filled at start-up, those in `silent` left empty.
SampleSources FilledAtStart(std::vector<int> silent = {}) {
  SampleSources sources;
  sources.load_bank = [silent](const Song&, SampleBank& bank) {
    for (int k : kSongWaves) {
      if (std::find(silent.begin(), silent.end(), k) != silent.end()) continue;
      const std::vector<double> frames = WaveFrames(k);
      StereoValue* data = AllocateWave(bank, k, static_cast<uint32_t>(frames.size()));
      for (size_t m = 0; m < frames.size(); ++m) data[m] = StereoValue::both(frames[m]);
    }
    return 0;
  };
  return sources;
}

// What the deferred conversions did during a render.
struct Conversions {
  std::atomic<int> count[kMaxWaves] = {};
  std::mutex mutex;
  std::map<int, std::vector<std::string>> failures;  // by wave
};

// Each wave deferred; a conversion pauses `pause` first (a slow resampler),
// and `broken` waves fail: "damaged" returned, or "boom" thrown. The
// conversions share `seen`: one may end after the engine.
SampleSources Deferred(std::shared_ptr<Conversions> seen, bool ahead,
                       std::chrono::milliseconds pause, std::map<int, bool> broken = {}) {
  SampleSources sources;
  sources.convert_ahead = ahead;
  sources.load_bank = [=](const Song&, SampleBank& bank) {
    std::vector<DeferredWave> waves;
    for (int k : kSongWaves) {
      waves.push_back({k, [=](std::string* error) {
                         seen->count[k].fetch_add(1);
                         std::this_thread::sleep_for(pause);
                         if (auto it = broken.find(k); it != broken.end()) {
                           if (it->second) throw std::runtime_error("boom");
                           *error = "damaged";
                           return std::vector<double>();
                         }
                         return WaveFrames(k);
                       }});
    }
    DeferWaves(bank, std::move(waves), [seen](int k, const std::string& why) {
      const std::lock_guard lock(seen->mutex);
      seen->failures[k].push_back(why);
    });
    return 0;
  };
  return sources;
}

std::vector<float> RenderWith(SampleSources sources, int threads = 1) {
  SetSampleSources(std::move(sources));
  const std::vector<float> out = test::RenderSong(WavesSong(), -1, threads);
  SetSampleSources({});
  return out;
}

TEST(DeferredWaves, SameBytesWhoeverConvertsThem) {
  const std::vector<float> filled = RenderWith(FilledAtStart());
  ASSERT_NE(filled, RenderWith(SampleSources{})) << "the song must play its waves";
  for (const bool ahead : {true, false}) {
    for (const int pause_ms : {0, 5}) {
      for (const int threads : {1, 2}) {
        SCOPED_TRACE(testing::Message()
                     << "ahead " << ahead << ", pause " << pause_ms << " ms, threads " << threads);
        const auto seen = std::make_shared<Conversions>();
        const std::vector<float> out =
            RenderWith(Deferred(seen, ahead, std::chrono::milliseconds(pause_ms)), threads);
        EXPECT_EQ(out, filled);
        for (int k : kSongWaves) {
          // Played waves once; the unplayed one at most once, and only ahead.
          const int expected = k == 40 ? (ahead ? seen->count[k].load() : 0) : 1;
          EXPECT_EQ(seen->count[k].load(), expected) << "wave " << k;
          EXPECT_LE(seen->count[k].load(), 1) << "wave " << k;
        }
        const std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->failures.empty());
      }
    }
  }
}

TEST(DeferredWaves, FailedConversionIsReportedAndTheWaveSilent) {
  const std::vector<float> without = RenderWith(FilledAtStart({11, 300}));
  for (const bool ahead : {true, false}) {
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "ahead " << ahead << ", threads " << threads);
      const auto seen = std::make_shared<Conversions>();
      const std::vector<float> out = RenderWith(
          Deferred(seen, ahead, std::chrono::milliseconds(0), {{11, true}, {300, false}}), threads);
      EXPECT_EQ(out, without);
      const std::map<int, std::vector<std::string>> expected = {{11, {"boom"}}, {300, {"damaged"}}};
      const std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->failures, expected);
    }
  }
}

TEST(DeferredWaves, ConvertedAheadInTheOrderTheSongPlaysThem) {
  const auto seen = std::make_shared<Conversions>();
  SetSampleSources(Deferred(seen, false, std::chrono::milliseconds(0)));
  StartEngine(engine(), WavesSong());
  // The bed from the first frame, then by first note; wave 40 is never played.
  EXPECT_EQ(WavesInOrderOfNeed(engine()), (std::vector<int>{5, 11, 7, 300}));
  ShutdownEngine(engine());
  SetSampleSources({});
  for (int k : kSongWaves) EXPECT_EQ(seen->count[k].load(), 0) << "wave " << k;
}

// The end of a bank does not wait for the wave being converted ahead: the
// conversion finishes afterwards and the ended bank keeps nothing of it.
TEST(DeferredWaves, ClearingTheBankDoesNotWaitForTheWaveInHand) {
  struct Gate {
    std::promise<void> started, release, finished;
  };
  const auto gate = std::make_shared<Gate>();
  std::shared_future<void> release = gate->release.get_future().share();
  auto bank = std::make_unique<SampleBank>();
  std::vector<DeferredWave> waves;
  waves.push_back({3, [gate, release](std::string*) {
                     gate->started.set_value();
                     release.wait();
                     gate->finished.set_value();
                     return std::vector<double>(100, 0.5);
                   }});
  DeferWaves(*bank, std::move(waves), nullptr);
  EXPECT_FALSE(bank->ready(3));
  ConvertAhead(*bank, {3});
  gate->started.get_future().wait();
  ClearBank(*bank);  // returns with the conversion still held at the gate
  EXPECT_TRUE(bank->ready(3));
  EXPECT_EQ(bank->wave_length[3], 0u);
  bank.reset();
  gate->release.set_value();
  gate->finished.get_future().wait();
}

}  // namespace
}  // namespace exm
