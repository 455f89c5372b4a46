// The engine as a WebAssembly module for a web page: a C interface that loads a
// song with the waves and spoken lines a bundle trailer carries
// (player/bundle.h), starts the engine and renders it a few blocks at a time
// into the bytes of the WAV file the program writes (player/wav.h).
#include <emscripten/emscripten.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sample_bank.h"
#include "engine/song_file.h"
#include "engine/song_layout.h"
#include "player/bundle.h"
#include "player/wav.h"
#include "voices/channel.h"

namespace exm {
namespace {

struct WebSong {
  std::shared_ptr<const Bundle> bundle;
  Song song;
  std::string title, author;
  int64_t total = 0;     // frames the WAV holds
  int64_t rendered = 0;  // frames rendered so far
  // The WAV file: its header, then room for every rendered frame (whole
  // blocks, so a little more than the file holds).
  std::vector<uint8_t> wav;
  std::unique_ptr<EngineState> state;
  std::unique_ptr<Renderer> renderer;
};

WebSong* current = nullptr;
std::string error_text;

// Only what the bundle carries: its waves, already at 44100 Hz, and its lines.
SampleSources BundleSources(std::shared_ptr<const Bundle> bundle) {
  SampleSources sources;
  sources.convert_ahead = false;
  sources.load_bank = [bundle](const Song&, SampleBank& bank) -> int32_t {
    for (const BundledWave& wave : bundle->waves) {
      // A wave still to be resampled stays silent: bundle converts them for a page.
      if (wave.index >= kMaxWaves || wave.encoding == BundledWaveEncoding::kResampled) continue;
      const uint32_t frames = BundledWaveFrameCount(wave);
      StereoValue* data = AllocateWave(bank, wave.index, frames);
      for (uint32_t m = 0; m < frames; ++m) data[m] = StereoValue::both(BundledWaveFrame(wave, m));
    }
    return 0;
  };
  sources.speak = [bundle](std::string_view text, std::vector<int16_t>& samples) {
    const BundledLine* line = bundle->line(text);
    samples = line != nullptr ? line->samples : std::vector<int16_t>{};
  };
  return sources;
}

}  // namespace
}  // namespace exm

using namespace exm;

extern "C" {

// Loads a bundle trailer (payload and footer) of `size` bytes at `bytes`.
// Returns 1, or 0 with the reason in exm_error().
EMSCRIPTEN_KEEPALIVE int exm_load(const uint8_t* bytes, uint32_t size) {
  delete current;
  current = nullptr;
  auto song = std::make_unique<WebSong>();
  auto bundle = std::make_shared<Bundle>();
  if (auto why = ReadBundleTrailer({bytes, size}, 0, bundle.get())) {
    error_text = "the page's song is " + *why;
    return 0;
  }
  if (!ParseSongFile(bundle->song, &song->song, &error_text)) return 0;
  song->bundle = std::move(bundle);
  song->title = PrintableText(song->song.meta("title"));
  song->author = PrintableText(song->song.meta("author"));
  song->total = std::max<int32_t>(song->song.total_samples(), 0);
  current = song.release();
  return 1;
}

EMSCRIPTEN_KEEPALIVE const char* exm_error() { return error_text.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* exm_title() { return current->title.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* exm_author() { return current->author.c_str(); }
// Frames of the song (of the WAV file).
EMSCRIPTEN_KEEPALIVE int32_t exm_total_frames() { return static_cast<int32_t>(current->total); }

// Starts the engine on the loaded song, from frame 0, with the channels whose
// bits are set in `muted` muted as `exemusic render --mute` mutes them.
EMSCRIPTEN_KEEPALIVE void exm_start(uint32_t muted) {
  WebSong& s = *current;
  s.renderer.reset();
  s.state = std::make_unique<EngineState>();
  SetSampleSources(BundleSources(s.bundle));
  StartEngine(*s.state, s.song);
  for (int ch = 0; ch < kChannels; ++ch) {
    if ((muted >> ch) & 1) MuteChannelRoot(s.state->NodeTable[ChannelRootWord(ch)]);
  }
  const int64_t frames = RenderedFrames(s.song.total_samples(), s.song.samples_per_block());
  s.wav.assign(kWavHeaderBytes + static_cast<size_t>(frames) * kBytesPerFrame, 0);
  const auto header = WavHeader(s.total);
  std::memcpy(s.wav.data(), header.data(), header.size());
  s.rendered = 0;
  s.renderer = std::make_unique<Renderer>(*s.state);
}

// Renders up to `blocks` more blocks; returns the frames rendered so far (the
// song's frame count once done).
EMSCRIPTEN_KEEPALIVE int32_t exm_render(int32_t blocks) {
  WebSong& s = *current;
  float* out = reinterpret_cast<float*>(s.wav.data() + kWavHeaderBytes);
  if (blocks > 0) s.rendered += s.renderer->render(out + 2 * s.rendered, blocks);
  return static_cast<int32_t>(std::min(s.rendered, s.total));
}

// The rendered frames, 2 floats each, from frame 0.
EMSCRIPTEN_KEEPALIVE const float* exm_samples() {
  return reinterpret_cast<const float*>(current->wav.data() + kWavHeaderBytes);
}
// The WAV file's bytes: whole once exm_render has returned exm_total_frames().
EMSCRIPTEN_KEEPALIVE const uint8_t* exm_wav() { return current->wav.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t exm_wav_bytes() {
  return static_cast<uint32_t>(kWavHeaderBytes + current->total * kBytesPerFrame);
}

// Ends the engine and releases the song.
EMSCRIPTEN_KEEPALIVE void exm_unload() {
  if (current == nullptr) return;
  current->renderer.reset();
  delete current;
  current = nullptr;
}

}  // extern "C"
