// Guards against unintended changes of sound: the workout song must render to
// the bytes whose hash is recorded here. Changing the hash is a decision to be
// explained in the commit that changes it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "engine/engine.h"
#include "song_format/compiler.h"

namespace exm {
namespace {

constexpr uint64_t kWorkoutHash = 0x495e14175ded8fad;

uint64_t fnv1a(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325;
  for (size_t k = 0; k < size; ++k) {
    h ^= static_cast<const uint8_t*>(data)[k];
    h *= 0x100000001b3;
  }
  return h;
}

TEST(GoldenRender, WorkoutSongSoundsAsRecorded) {
  std::ifstream in(EXM_SOURCE_DIR "/tests/songs/workout.exms");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  songfmt::CompileOptions options;
  options.file = "workout.exms";
  const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  ASSERT_TRUE(result.ok);
  ASSERT_FALSE(songfmt::ValidateCompiled(result, options).has_value());
  const Song& song = result.song;
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  StartEngine(song);
  RenderThread(out.data());
  ShutdownEngine();
  const uint64_t hash = fnv1a(out.data(), 2 * sizeof(float) * song.total_samples());
  EXPECT_EQ(hash, kWorkoutHash) << std::hex << "rendered hash 0x" << hash;
}

}  // namespace
}  // namespace exm
