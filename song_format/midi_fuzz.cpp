// libFuzzer target of the MIDI reader: any byte string must be read or
// rejected with a message, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "song_format/midi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exm::songfmt::MidiFile midi;
  exm::songfmt::MidiError error;
  exm::songfmt::ReadMidiFile({data, size}, &midi, &error);
  return 0;
}
