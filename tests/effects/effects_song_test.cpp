// Guards the sound of the filters and effects: a short song that runs voices
// through each of them must render to the bytes whose hash is recorded here.
// Changing the hash is a decision to be explained in the commit that changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/render.h"

namespace exm {
namespace {

constexpr uint64_t kEffectsSongHash = 0xc8ac6600eef3a3de;

TEST(EffectsSong, SoundsAsRecorded) {
  const Song song = test::CompileSongFile(EXM_SOURCE_DIR "/tests/effects/effects_song.exms");
  const std::vector<float> out = test::RenderSong(song);
  // A silent render would say nothing about the effects.
  EXPECT_GT(std::count_if(out.begin(), out.end(), [](float v) { return v != 0; }), 20000);
  const uint64_t hash = test::Fnv1a(out);
  EXPECT_EQ(hash, kEffectsSongHash) << std::hex << "rendered hash 0x" << hash;
}

}  // namespace
}  // namespace exm
