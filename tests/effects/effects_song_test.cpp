// Guards the sound of the filters and effects: a short song that runs voices
// through each of them must render to the bytes whose hash is recorded here.
// Changing the hash is a decision to be explained in the commit that changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/engine.h"
#include "song_format/compiler.h"

namespace exm {
namespace {

constexpr uint64_t kEffectsSongHash = 0xc8ac6600eef3a3de;

uint64_t fnv1a(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325;
  for (size_t k = 0; k < size; ++k) {
    h ^= static_cast<const uint8_t*>(data)[k];
    h *= 0x100000001b3;
  }
  return h;
}

TEST(EffectsSong, SoundsAsRecorded) {
  std::ifstream in(EXM_SOURCE_DIR "/tests/effects/effects_song.exms");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  songfmt::CompileOptions options;
  options.file = "effects_song.exms";
  const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  ASSERT_TRUE(result.ok);
  ASSERT_FALSE(songfmt::ValidateCompiled(result, options).has_value());
  const Song& song = result.song;
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  StartEngine(song);
  RenderThread(out.data());
  ShutdownEngine();
  const size_t bytes = 2 * sizeof(float) * song.total_samples();
  // A silent render would say nothing about the effects.
  EXPECT_GT(std::count_if(out.begin(), out.end(), [](float v) { return v != 0; }), 20000);
  const uint64_t hash = fnv1a(out.data(), bytes);
  EXPECT_EQ(hash, kEffectsSongHash) << std::hex << "rendered hash 0x" << hash;
}

}  // namespace
}  // namespace exm
