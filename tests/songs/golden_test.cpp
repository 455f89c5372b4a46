// Guards against unintended changes of sound: each song here must render to
// the bytes whose hash is recorded. Changing a hash is a decision to be
// explained in the commit that changes it.
#include <gtest/gtest.h>

#include "tests/support/render.h"

namespace exm {
namespace {

struct Golden {
  const char* song;  // below the source tree
  uint64_t hash;     // FNV-1a of the whole render's float samples
};

constexpr Golden kGoldens[] = {
    // Voices, managers, arpeggios and the arithmetic kinds.
    {"tests/songs/workout.exms", 0x495e14175ded8fad},
    // Unison pulses, an Lfo, a step-gated noise hat and a formula kick.
    {"tests/songs/first_melody.exms", 0x8b0f060bcb20e8a8},
};

TEST(GoldenRender, SongsSoundAsRecorded) {
  for (const Golden& g : kGoldens) {
    const Song song = test::CompileSongFile(std::string(EXM_SOURCE_DIR "/") + g.song);
    const uint64_t hash = test::Fnv1a(test::RenderSong(song));
    EXPECT_EQ(hash, g.hash) << g.song << std::hex << ": rendered hash 0x" << hash;
  }
}

}  // namespace
}  // namespace exm
