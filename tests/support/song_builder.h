// Small songs for tests, written in the song text format.
//
//   #include "tests/support/song_builder.h"
//
//   TEST(OverdriveTest, DriveZeroPassesTheInput) {
//     const exm::Song song = exm::test::CompileSongText(R"(
//       length 256
//       root = MasterOut(Overdrive(0.25, 0), 1)
//     )");
//     exm::StartEngine(state, song);
//     ...
//   }
//
// Everything the text leaves out gets a default: tempo 120, blocks of 64
// frames, every channel a ChannelRoot(ChannelInstruments(), 1), and, without a
// node labelled `root`, word 0 = MasterOut(Sum(ch0 .. ch15), 1). See
// docs/song-format.md for the whole format (instruments, channels, patterns).
//
// A song that does not compile, or that the engine's validation rejects (for
// example a node kind whose tick is not built yet), fails the calling test with
// the compiler's messages, located at the caller's file and line.
#pragma once

#include <string_view>

#include "engine/song_file.h"

namespace exm::test {

Song CompileSongText(std::string_view text, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());

// The same without the engine's validation, for songs with kinds the engine
// does not build yet (tests of the song tools).
Song CompileSongTextUnchecked(std::string_view text, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE());

}  // namespace exm::test
