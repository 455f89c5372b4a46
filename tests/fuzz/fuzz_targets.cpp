#include "tests/fuzz/fuzz_targets.h"

#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/song_file.h"
#include "platform/sound_bank.h"
#include "song_format/compiler.h"
#include "song_format/decompiler.h"
#include "song_format/midi_file.h"

namespace exm::fuzz {

std::string SongFile(std::span<const uint8_t> bytes) {
  Song song;
  std::string error;
  if (!ParseSongFile(bytes, &song, &error))
    return error.empty() ? "rejected without a message" : "";
  StartEngine(song);
  {
    RenderFpMode mode;
    BlockRenderer renderer;
    std::vector<float> block(2 * static_cast<size_t>(song.samples_per_block()));
    for (int b = 0; b < 32 && !renderer.done(); ++b) renderer.render_block(block.data());
  }
  ShutdownEngine();
  return "";
}

std::string SongText(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  songfmt::CompileOptions options;
  options.read_file = [](const std::string&, std::vector<uint8_t>*, std::string*) { return false; };
  const songfmt::CompileResult first = songfmt::CompileSongSource(text, options);
  if (!first.ok) return first.errors.empty() ? "failed without a message" : "";
  if (songfmt::ValidateCompiled(first, options)) return "";
  songfmt::CompileWarnings(first, options);
  const songfmt::DecompileResult decompiled = songfmt::DecompileSong(first.song);
  if (!decompiled.ok) return "the compiled song does not decompile: " + decompiled.error;
  const songfmt::CompileResult second = songfmt::CompileSongSource(decompiled.text, options);
  if (!second.ok) {
    return "the decompiled text does not compile: " + songfmt::FormatDiagnostics(second.errors) +
           "\n" + decompiled.text;
  }
  if (WriteSongFile(second.song) != WriteSongFile(first.song)) {
    return "the decompiled text compiles to another song:\n" + decompiled.text;
  }
  return "";
}

std::string Midi(std::span<const uint8_t> bytes) {
  songfmt::MidiFile midi;
  songfmt::MidiError error;
  songfmt::ReadMidiFile(bytes, &midi, &error);
  return "";
}

std::string Dls(std::span<const uint8_t> bytes) {
  BankContents bank;
  ScanDls(bytes, &bank);
  if (bank.waves.size() > 512) return "more than 512 waves";
  return "";
}

std::string SoundFont(std::span<const uint8_t> bytes) {
  BankContents bank;
  const std::string why = ReadSoundFont(bytes, &bank);
  if (!why.empty() && !bank.waves.empty()) return "a refused bank kept waves";
  if (bank.waves.size() > 512) return "more than 512 waves";
  return "";
}

Target TargetNamed(std::string_view name) {
  if (name == "song_file") return SongFile;
  if (name == "song_text") return SongText;
  if (name == "midi") return Midi;
  if (name == "dls") return Dls;
  if (name == "soundfont") return SoundFont;
  return nullptr;
}

}  // namespace exm::fuzz
