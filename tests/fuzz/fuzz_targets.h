// The readers and compilers that take bytes from outside, each as one function
// of any byte string. The libFuzzer targets call them, and the regression test
// runs every saved input through the same functions with the normal build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace exm::fuzz {

// Each returns "" when the input was read or rejected with a message, and
// otherwise says what went wrong (a crash or a sanitizer report ends the
// process before that).
using Target = std::string (*)(std::span<const uint8_t> bytes);

// A compiled song file: the loader, then the engine renders its first quarter
// of a second (at least 32 blocks) twice, voices frame by frame and a control
// period at a time, which must give the same bytes.
std::string SongFile(std::span<const uint8_t> bytes);
// A song text: compiled and validated; one that compiles decompiles to a text
// that compiles back to the same song file.
std::string SongText(std::span<const uint8_t> bytes);
// A Standard MIDI File: read, then imported into an empty song's events.
std::string Midi(std::span<const uint8_t> bytes);
// A DLS bank's byte scan, then the bank loaded from a file.
std::string Dls(std::span<const uint8_t> bytes);
// A SoundFont 2 bank: read whole, then loaded from a file with its first
// waves deferred, and those read from the file and converted.
std::string SoundFont(std::span<const uint8_t> bytes);

// The target of that name ("song_file", "song_text", "midi", "dls",
// "soundfont"), or null.
Target TargetNamed(std::string_view name);

}  // namespace exm::fuzz
