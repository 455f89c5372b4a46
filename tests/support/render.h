// Whole renders for tests that pin a song's sound: render a song (or its first
// frames) as the player would, and hash the samples.
//
//   const exm::Song song = exm::test::CompileSongFile(EXM_SOURCE_DIR "/tests/songs/workout.exms");
//   const std::vector<float> out = exm::test::RenderSong(song);
//   EXPECT_EQ(exm::test::Fnv1a(out), kWorkoutHash);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/song_file.h"

namespace exm::test {

// The song text at `path`, compiled and validated; a song that does not
// compile fails the calling test with the compiler's messages.
Song CompileSongFile(const std::string& path, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());

// The first `frames` frames of `song` (all of it for -1), interleaved left and
// right, exactly as they sound in the whole song; on up to `threads` threads.
std::vector<float> RenderSong(const Song& song, int32_t frames = -1, int threads = 1);

// Threads for a parallel render: std::thread, with the system's stack size.
StartThread StdThreads();

// 64-bit FNV-1a of the samples' bytes: the recorded fingerprint of a render.
uint64_t Fnv1a(std::span<const float> samples);

}  // namespace exm::test
