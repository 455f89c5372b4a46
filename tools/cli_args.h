// Command-line parsing for the exemusic commands: a small option parser and
// the typed arguments of each command. No engine code, so tests use it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The synthesizers a --speech NAME may name in this build, as the commands'
// help lists them (string literals, to join the help texts).
#ifdef _WIN32
#define EXM_SPEECH_NAMES_HELP                                                 \
  "  --speech NAME         the speech synthesizer: sapi (the system's own\n"  \
  "                        voice) or none (default: $EXEMUSIC_SPEECH, else\n" \
  "                        sapi)\n"
#else
#define EXM_SPEECH_NAMES_HELP                                                      \
  "  --speech NAME         the speech synthesizer: flite, espeak, flite:VOICE\n"   \
  "                        (slt, awb, rms, kal), espeak:VOICE or none (default:\n" \
  "                        $EXEMUSIC_SPEECH, else the song's, else flite)\n"
#endif

namespace exm {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // an output could not be written
constexpr int kExitUsage = 2;    // bad arguments, unreadable or invalid input

constexpr std::string_view kVersionText = "exemusic 0.1.0\n";

struct OptionSpec {
  std::string_view name;   // "--frames"
  std::string_view alias;  // "-o", or empty
  bool takes_value;
  bool repeats = false;  // may be given more than once (its values are kept in order)
};

struct ParsedArgs {
  std::vector<std::string> positionals;
  std::map<std::string, std::string, std::less<>> values;  // by long name; "" for flags
  std::map<std::string, std::vector<std::string>, std::less<>> repeated;  // repeating options
  bool help = false;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  std::optional<std::string> get(std::string_view name) const;
  // Every value of a repeating option, in the order given.
  std::vector<std::string> all(std::string_view name) const;
};

// Parses `args` (the words after the command name). Options take their value
// as the next word or after '='; "--" ends the options; "-h"/"--help" sets
// `help`. Returns an error message (without the "exemusic: " prefix) or nullopt.
std::optional<std::string> ParseArgs(std::span<const std::string_view> args,
                                     std::span<const OptionSpec> options, ParsedArgs* out);

// A decimal count without sign in 0..max, or nullopt.
std::optional<int64_t> ParseCount(std::string_view text, int64_t max);

// What play and render share for listening to part of a song: the range
// (positions as given; the song's tempo and length resolve them) and the
// channels that sound.
struct ListenArgs {
  std::optional<std::string> from;
  std::optional<std::string> to;
  uint16_t muted = 0;  // one bit per channel
  bool any() const { return from || to || muted != 0; }
};

// The typed arguments of each command. Each parser returns an error message or
// nullopt; with `help` set the other fields are not filled.
struct PlayArgs {
  bool help = false;
  std::optional<std::string> song_path;  // the embedded song when missing
  std::optional<std::string> soundbank;  // --soundbank: a bank file or "none"
  std::optional<std::string> speech;     // --speech: flite[:VOICE], espeak[:VOICE] or none
  std::string output_path = "exemusic.wav";
  bool output_given = false;
  int precalc_ms = 10000;
  ListenArgs listen;
  bool watch = false;
  std::optional<int> threads;  // --threads: render threads (default: the cores)
};
std::optional<std::string> ParsePlayArgs(std::span<const std::string_view> args, PlayArgs* out);

struct RenderArgs {
  bool help = false;
  std::optional<std::string> song_path;
  std::optional<std::string> soundbank;  // --soundbank: a bank file or "none"
  std::optional<std::string> speech;     // --speech: flite[:VOICE], espeak[:VOICE] or none
  std::string output_path;
  std::optional<int64_t> frames;  // the whole song when missing
  bool stats = false;
  ListenArgs listen;
  std::optional<std::string> stems_dir;
  std::optional<int> threads;  // --threads: render threads, stems at once (default: the cores)
};
std::optional<std::string> ParseRenderArgs(std::span<const std::string_view> args, RenderArgs* out);

enum class ProbeField { kOut, kAux };
struct ProbeArgs {
  bool help = false;
  std::optional<std::string> song_path;
  std::optional<std::string> soundbank;  // --soundbank: a bank file or "none"
  std::optional<std::string> speech;     // --speech: flite[:VOICE], espeak[:VOICE] or none
  uint32_t word = 0;
  std::optional<int64_t> frames;
  ProbeField field = ProbeField::kOut;
  bool hex = false;
};
std::optional<std::string> ParseProbeArgs(std::span<const std::string_view> args, ProbeArgs* out);

struct ExportArgs {
  bool help = false;
  std::string output_path;
};
std::optional<std::string> ParseExportArgs(std::span<const std::string_view> args, ExportArgs* out);

// compile SONG.exms [--midi FILE]... -o SONG.exm
struct CompileArgs {
  bool help = false;
  std::string source_path;
  std::string output_path;
  std::vector<std::string> midi_paths;
};
std::optional<std::string> ParseCompileArgs(std::span<const std::string_view> args,
                                            CompileArgs* out);

// decompile, info and graph: one song file, and "-o FILE" where the command
// writes a file (`takes_output`); without it they write to standard output.
struct SongFileArgs {
  bool help = false;
  std::string song_path;
  std::string output_path;  // "-" for standard output
};
std::optional<std::string> ParseSongFileArgs(std::span<const std::string_view> args,
                                             bool takes_output, SongFileArgs* out);

extern const std::string_view kPlayUsage;
extern const std::string_view kRenderUsage;
extern const std::string_view kProbeUsage;
extern const std::string_view kExportUsage;

}  // namespace exm
