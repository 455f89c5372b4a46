#include "tests/fuzz/fuzz_targets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/sample_bank.h"
#include "engine/song_file.h"
#include "platform/sound_bank.h"
#include "song_format/compiler.h"
#include "song_format/decompiler.h"
#include "song_format/midi_file.h"

namespace exm::fuzz {

// The song's first blocks: past the first ones (voices end, controllers ramp,
// delay lines wrap), up to a quarter of a second, or 32 blocks where a block
// is longer; voices frame by frame or a control period at a time.
std::vector<float> render_start(const Song& song, bool voice_periods) {
  // The voice-period mode is set before StartEngine, and it is set back to true after shutdown for
  // whatever runs next.
  SetVoicePeriods(voice_periods);
  StartEngine(engine(), song);
  std::vector<float> out;
  {
    RenderFpMode mode;
    // The Renderer and RenderFpMode live in this inner scope, so they are destroyed before
    // ShutdownEngine.
    Renderer renderer(engine());
    const auto block_frames = static_cast<size_t>(song.samples_per_block());
    // Runs until at least 11025 frames and at least 32 blocks are done. For example, 64-frame
    // blocks give 173 blocks (11072 frames), while 1000-frame blocks give 32 blocks.
    for (size_t b = 0, frames = 0; (frames < 11025 || b < 32) && !renderer.done(); ++b) {
      // Grows the buffer by one block of interleaved stereo before each render, because each block
      // is written in place at its offset.
      out.resize(2 * (frames + block_frames));
      renderer.render(out.data() + 2 * frames, 1);
      frames += block_frames;
    }
  }
  ShutdownEngine(engine());
  SetVoicePeriods(true);
  return out;
}

std::string SongFile(std::span<const uint8_t> bytes) {
  Song song;
  std::string error;
  if (!ParseSongFile(bytes, &song, &error))
    return error.empty() ? "rejected without a message" : "";
  const std::vector<float> by_frame = render_start(song, false);
  const std::vector<float> by_period = render_start(song, true);
  for (size_t k = 0; k < by_frame.size(); ++k) {
    // Compares bit patterns rather than float values, so matching NaNs count as equal and +0
    // versus -0 counts as a difference. k / 2 turns the interleaved index into a frame number.
    if (std::memcmp(&by_frame[k], &by_period[k], sizeof(float)) != 0)
      return "voices run a control period at a time differ from frame by frame at frame " +
             std::to_string(k / 2);
  }
  return "";
}

std::string SongText(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  songfmt::CompileOptions options;
  // Refuses every file read, so only the text itself is compiled.
  options.read_file = [](const std::string&, std::vector<uint8_t>*, std::string*) { return false; };
  const songfmt::CompileResult first = songfmt::CompileSongSource(text, options);
  if (!first.ok) return first.errors.empty() ? "failed without a message" : "";
  // When ValidateCompiled returns a truthy result, the target stops here without reporting a
  // fault.
  if (songfmt::ValidateCompiled(first, options)) return "";
  songfmt::CompileWarnings(first, options);
  const songfmt::DecompileResult decompiled = songfmt::DecompileSong(first.song);
  if (!decompiled.ok) return "the compiled song does not decompile: " + decompiled.error;
  const songfmt::CompileResult second = songfmt::CompileSongSource(decompiled.text, options);
  if (!second.ok) {
    return "the decompiled text does not compile: " + songfmt::FormatDiagnostics(second.errors) +
           "\n" + decompiled.text;
  }
  // The two songs are compared through their written file bytes.
  if (WriteSongFile(second.song) != WriteSongFile(first.song)) {
    return "the decompiled text compiles to another song:\n" + decompiled.text;
  }
  return "";
}

std::string Midi(std::span<const uint8_t> bytes) {
  songfmt::MidiFile midi;
  songfmt::MidiError error;
  const bool read = songfmt::ReadMidiFile(bytes, &midi, &error);
  // A read failure does not end the run; the same bytes still go through the importer.
  if (!read && error.message.empty()) return "rejected without a message";
  // Then imported into a song's event streams, as `compile --midi` does.
  songfmt::CompileOptions options;
  options.midi_files = {"in.mid"};
  // Hands back the fuzz bytes for any requested name, so the empty source imports exactly these
  // bytes.
  options.read_file = [bytes](const std::string&, std::vector<uint8_t>* out, std::string*) {
    out->assign(bytes.begin(), bytes.end());
    return true;
  };
  const songfmt::CompileResult song = songfmt::CompileSongSource("", options);
  if (!song.ok && song.errors.empty()) return "the import failed without a message";
  // The importer must not accept bytes that the reader refused.
  if (!read && song.ok) return "a MIDI file the reader refuses was imported";
  return "";
}

namespace {

// The bank as the loader reads it from a file (an anonymous one holding the
// bytes), with the first waves deferred and then read from the file and
// converted as on first play.
std::string LoadBank(std::span<const uint8_t> bytes) {
  // Puts the bytes in an anonymous memory file so LoadSoundBankFile can open them by path through
  // /proc/self/fd. A failure to create or write that file is not counted as a fault.
  const int fd = ::memfd_create("bank", MFD_CLOEXEC);
  if (fd < 0) return "";
  // Loops because write may store fewer bytes than asked.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return "";
    }
    done += static_cast<size_t>(n);
  }
  WaveSet wanted;
  // Asks for waves 0 to 7 only.
  for (int k = 0; k < 8; ++k) wanted.set(k);
  BankContents bank;
  std::shared_ptr<const BankFile> file;
  const std::string why = LoadSoundBankFile("/proc/self/fd/" + std::to_string(fd), &bank, &wanted,
                                            SoundFontWaves::kSamples, &file);
  ::close(fd);
  if (!why.empty()) return bank.waves.empty() ? "" : "a refused bank kept waves";
  if (bank.waves.size() > kMaxWaves) return "more than 512 waves";
  for (size_t k = 0; k < bank.waves.size(); ++k) {
    const BankWave& wave = bank.waves[k];
    if (wave.frames.size() > kMaxSoundFontWaveFrames && bank.format == BankFormat::kSoundFont2)
      return "a wave longer than a wave may be";
    // Waves with a zero sample_count are skipped. Every other wave must be a wanted wave and have
    // a file. Its samples, at two bytes each, must also lie inside the bytes.
    if (wave.sample_count == 0) continue;
    if (!wanted.test(k)) return "a wave the song does not play kept its samples' place";
    if (file == nullptr) return "a deferred wave without its file";
    if (wave.sample_offset + 2 * wave.sample_count > bytes.size())
      return "a deferred wave reaches past the file";
    std::vector<uint8_t> samples(2 * wave.sample_count);
    std::string error;
    // Reads and converts the wave as on first play. The result must be non-empty and within the
    // frame limit.
    if (!file->read_at(wave.sample_offset, samples, &error))
      return "a deferred read failed: " + error;
    const std::vector<double> frames = ConvertSoundFontWave(samples, wave.original_rate, &error);
    if (frames.empty()) return "a deferred wave converted to nothing: " + error;
    if (frames.size() > kMaxSoundFontWaveFrames) return "a wave longer than a wave may be";
  }
  return "";
}

}  // namespace

std::string Dls(std::span<const uint8_t> bytes) {
  BankContents bank;
  // The scan result is only checked against the 512-wave cap. The same bytes then go through the
  // file loader.
  ScanDls(bytes, &bank);
  if (bank.waves.size() > 512) return "more than 512 waves";
  return LoadBank(bytes);
}

std::string SoundFont(std::span<const uint8_t> bytes) {
  BankContents bank;
  // A refused SoundFont must leave no waves behind.
  const std::string why = ReadSoundFont(bytes, &bank);
  if (!why.empty() && !bank.waves.empty()) return "a refused bank kept waves";
  if (bank.waves.size() > 512) return "more than 512 waves";
  for (const BankWave& wave : bank.waves) {
    if (wave.frames.size() > kMaxSoundFontWaveFrames) return "a wave longer than a wave may be";
  }
  return LoadBank(bytes);
}

Target TargetNamed(std::string_view name) {
  if (name == "song_file") return SongFile;
  if (name == "song_text") return SongText;
  if (name == "midi") return Midi;
  if (name == "dls") return Dls;
  if (name == "soundfont") return SoundFont;
  // An unknown name gives a null Target.
  return nullptr;
}

}  // namespace exm::fuzz
