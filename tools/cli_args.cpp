/*
 * Command-line words become the argument structs of the play, render, probe, export, compile and
 * song-file commands. ParseArgs checks the words against a table of OptionSpec and fills a
 * ParsedArgs: values by canonical option name, the list of every occurrence of a repeatable
 * option, positionals and the help flag. Each Parse*Args then reads that ParsedArgs through small
 * helpers (SongPath, Frames, Listen, SoundBankOption, SpeechOption, Threads), each of which
 * returns an error message or nullopt. A command stops at the first error. ParseCount is the one
 * number checker under every count and channel, and the usage texts at the end are the commands'
 * help.
 */
#include "tools/cli_args.h"

#include <iterator>
#include <limits>

namespace exm {
namespace {

// The largest --frames value, the int32_t maximum; it is passed to ParseCount as the bound.
constexpr int64_t kMaxFrames = std::numeric_limits<int32_t>::max();
// One hour in milliseconds, the bound for --precalc.
constexpr int64_t kMaxPrecalcMs = 3600 * 1000;
// The bound for --threads; Threads also rejects 0.
constexpr int64_t kMaxRenderThreads = 64;

// A linear search that returns the first spec whose name matches, or whose non-empty alias
// matches, so a spec with an empty alias is found only by its name.
const OptionSpec* FindOption(std::span<const OptionSpec> options, std::string_view word) {
  for (const OptionSpec& option : options) {
    if (word == option.name || (!option.alias.empty() && word == option.alias)) return &option;
  }
  return nullptr;
}

// At most one positional: the song file.
std::optional<std::string> SongPath(const ParsedArgs& parsed, std::optional<std::string>* out) {
  // Only the second positional is named in the error. The first one is kept, and with none the
  // output is left as it was.
  if (parsed.positionals.size() > 1) {
    return "unexpected argument '" + parsed.positionals[1] + "'";
  }
  if (!parsed.positionals.empty()) *out = parsed.positionals[0];
  return std::nullopt;
}

// Leaves the output unset when --frames is absent. "--frames 0" passes, while a sign, a space or
// anything above kMaxFrames fails inside ParseCount.
std::optional<std::string> Frames(const ParsedArgs& parsed, std::optional<int64_t>* out) {
  if (auto text = parsed.get("--frames")) {
    *out = ParseCount(*text, kMaxFrames);
    if (!*out)
      return "--frames needs a frame count from 0 to " + std::to_string(kMaxFrames) + ", got '" +
             *text + "'";
  }
  return std::nullopt;
}

// The four listen options shared by play and render. The third field marks an option that takes a
// value and the fourth one that may repeat, which is why --solo and --mute are read with all().
constexpr OptionSpec kListenOptions[] = {
    {"--from", "", true},
    {"--to", "", true},
    {"--solo", "", true, true},
    {"--mute", "", true, true},
};

// --from, --to, --solo CH and --mute CH (repeatable): soloed channels sound
// and no other; of those, muted ones are silent.
std::optional<std::string> Listen(const ParsedArgs& parsed, ListenArgs* out) {
  out->from = parsed.get("--from");
  out->to = parsed.get("--to");
  // Index 0 collects --solo channels and index 1 collects --mute channels, in the order of
  // `names`.
  uint16_t masks[2] = {0, 0};
  const char* names[2] = {"--solo", "--mute"};
  for (int k = 0; k < 2; ++k) {
    for (const std::string& text : parsed.all(names[k])) {
      // A bound of 15 limits a channel to 0 through 15, so the shift below stays inside 16 bits.
      auto channel = ParseCount(text, 15);
      if (!channel)
        return std::string(names[k]) + " needs a channel from 0 to 15, got '" + text + "'";
      // Giving the same channel twice just sets the same bit again.
      masks[k] |= static_cast<uint16_t>(1u << *channel);
    }
  }
  const uint16_t soloed = masks[0];
  // With any solo, every channel that is not soloed counts as muted. For example, --solo 2 gives
  // ~0x0004 = 0xFFFB, and adding --mute 5 changes nothing because bit 5 is already set. With no
  // solo, only the --mute bits remain.
  out->muted = static_cast<uint16_t>((soloed != 0 ? ~soloed : 0) | masks[1]);
  // For example, --solo 2 --mute 2 sets all sixteen bits.
  if (out->muted == 0xFFFF) return "--solo and --mute leave no channel sounding";
  return std::nullopt;
}

// Copies the command's own options first and the listen options after them. Callers keep the
// result in a function-local static, so it is built once.
template <size_t N>
std::vector<OptionSpec> WithListenOptions(const OptionSpec (&own)[N]) {
  std::vector<OptionSpec> all(own, own + N);
  all.insert(all.end(), std::begin(kListenOptions), std::end(kListenOptions));
  return all;
}

}  // namespace

// For a repeatable option this is the last occurrence, because ParseArgs overwrites `values` each
// time.
std::optional<std::string> ParsedArgs::get(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Every occurrence of a repeatable option, in command-line order. An option that does not repeat,
// or one that is absent, yields an empty list.
std::vector<std::string> ParsedArgs::all(std::string_view name) const {
  auto it = repeated.find(name);
  if (it == repeated.end()) return {};
  return it->second;
}

// Works left to right and returns at the first error, leaving `out` partly filled. A value option
// takes the text after the first '=', or else the next word whatever it looks like: "-o --watch"
// names a file "--watch". Values are stored under the spec's name, so "-o x" is read back as
// "--output".
std::optional<std::string> ParseArgs(std::span<const std::string_view> args,
                                     std::span<const OptionSpec> options, ParsedArgs* out) {
  bool options_ended = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view word = args[k];
    // A lone "-" or any word without a leading dash is a positional, and after "--" every word is
    // one, so a file named "-x" can follow "--".
    if (options_ended || word.size() < 2 || word[0] != '-') {
      out->positionals.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Help is only recorded; parsing goes on, so an unknown option later still returns an error.
    if (word == "-h" || word == "--help") {
      out->help = true;
      continue;
    }
    // Without '=' the whole word is the name, since substr with npos runs to the end.
    const size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const OptionSpec* option = FindOption(options, name);
    if (option == nullptr) return "unknown option '" + std::string(name) + "'";
    const std::string key(option->name);
    // A second use of an option that does not repeat is an error, whichever spelling (name or
    // alias) each use had.
    if (out->has(key) && !option->repeats) return "option " + key + " given twice";
    if (!option->takes_value) {
      if (equals != std::string_view::npos) return "option " + key + " takes no value";
      // A flag is stored as an empty string; callers test only its presence.
      out->values[key] = "";
    } else if (equals != std::string_view::npos) {
      // "--output=" stores an empty value, which the callers reject one by one.
      out->values[key] = std::string(word.substr(equals + 1));
    } else if (k + 1 < args.size()) {
      out->values[key] = std::string(args[++k]);
    } else {
      return "option " + key + " needs a value";
    }
    // Copies the value just stored, so the repeat list and `values` agree on the latest
    // occurrence.
    if (option->repeats) out->repeated[key].push_back(out->values[key]);
  }
  return std::nullopt;
}

// Accepts only decimal digits, with no sign or spaces; leading zeros are allowed ("015" is 15).
// The bound is checked after every digit, so the running value never exceeds `max` before the next
// multiply. For example, "16" with max 15 gives 1, then 16, and is rejected.
std::optional<int64_t> ParseCount(std::string_view text, int64_t max) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

namespace {

// --soundbank PATH|none: the sample bank to load instead of the song's own.
std::optional<std::string> SoundBankOption(const ParsedArgs& parsed,
                                           std::optional<std::string>* out) {
  // "--soundbank=" reaches here as an empty path. The word 'none' is passed on as the text itself.
  if (auto path = parsed.get("--soundbank")) {
    if (path->empty()) return "--soundbank needs a bank file or 'none'";
    *out = *path;
  }
  return std::nullopt;
}

// --speech NAME: the speech synthesizer (its name is checked where it is used).
std::optional<std::string> SpeechOption(const ParsedArgs& parsed, std::optional<std::string>* out) {
  // Only emptiness is checked here, so any non-empty name passes.
  if (auto name = parsed.get("--speech")) {
    if (name->empty()) return "--speech needs flite, espeak or none";
    *out = *name;
  }
  return std::nullopt;
}

}  // namespace

// --threads N: a count from 1 on.
static std::optional<std::string> Threads(const ParsedArgs& parsed, std::optional<int>* out) {
  if (auto text = parsed.get("--threads")) {
    const auto threads = ParseCount(*text, kMaxRenderThreads);
    // ParseCount accepts 0, so the explicit lower bound keeps a thread count of at least 1.
    if (!threads || *threads < 1) {
      return "--threads needs a count from 1 to " + std::to_string(kMaxRenderThreads) + ", got '" +
             *text + "'";
    }
    *out = static_cast<int>(*threads);
  }
  return std::nullopt;
}

std::optional<std::string> ParsePlayArgs(std::span<const std::string_view> args, PlayArgs* out) {
  static constexpr OptionSpec kOwnOptions[] = {
      {"--soundbank", "", true}, {"--output", "-o", true}, {"--precalc", "", true},
      {"--watch", "", false},    {"--threads", "", true},  {"--speech", "", true},
  };
  // Built on the first call from the constexpr table plus the listen options.
  static const std::vector<OptionSpec> kOptions = WithListenOptions(kOwnOptions);
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  // Help returns before any other check, so "play --help extra words" is not an error.
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  if (auto error = SoundBankOption(parsed, &out->soundbank)) return error;
  if (auto error = SpeechOption(parsed, &out->speech)) return error;
  // "--output=" or an empty next word is rejected; output_given records that -o was on the command
  // line.
  if (auto path = parsed.get("--output")) {
    if (path->empty()) return "--output needs a file name";
    out->output_path = *path;
    out->output_given = true;
  }
  if (auto error = Listen(parsed, &out->listen)) return error;
  out->watch = parsed.has("--watch");
  // The embedded song has no file to watch, so --watch needs a song path.
  if (out->watch && !out->song_path)
    return "--watch needs a song text to watch: play SONG.exms --watch";
  if (auto text = parsed.get("--precalc")) {
    // A head start applies only to playing the whole song, so it is refused together with --watch
    // or any listening option.
    if (out->watch || out->listen.any())
      return "--precalc is for playing the whole song; with --from, --to, --solo, --mute or "
             "--watch, play starts as soon as the render is ahead";
    auto ms = ParseCount(*text, kMaxPrecalcMs);
    if (!ms) {
      return "--precalc needs milliseconds from 0 to " + std::to_string(kMaxPrecalcMs) + ", got '" +
             *text + "'";
    }
    out->precalc_ms = static_cast<int>(*ms);
  }
  // The thread check runs last, and its result is the command's result.
  return Threads(parsed, &out->threads);
}

std::optional<std::string> ParseRenderArgs(std::span<const std::string_view> args,
                                           RenderArgs* out) {
  static constexpr OptionSpec kOwnOptions[] = {
      {"--soundbank", "", true}, {"--output", "-o", true}, {"--frames", "", true},
      {"--stats", "", false},    {"--stems", "", true},    {"--threads", "", true},
      {"--speech", "", true},
  };
  static const std::vector<OptionSpec> kOptions = WithListenOptions(kOwnOptions);
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  if (auto error = SoundBankOption(parsed, &out->soundbank)) return error;
  if (auto error = SpeechOption(parsed, &out->speech)) return error;
  if (auto dir = parsed.get("--stems")) {
    if (dir->empty()) return "--stems needs a folder";
    out->stems_dir = *dir;
  }
  auto path = parsed.get("--output");
  // Render needs -o unless --stems is given, but an empty -o is refused even with --stems.
  if ((!path && !out->stems_dir) || (path && path->empty())) {
    return "render needs an output file: -o OUT.wav";
  }
  if (path) out->output_path = *path;
  if (auto error = Frames(parsed, &out->frames)) return error;
  out->stats = parsed.has("--stats");
  if (auto error = Listen(parsed, &out->listen)) return error;
  // Both options set the end of the render, so giving both is refused rather than letting one of
  // them win.
  if (out->frames && out->listen.to) return "--frames and --to both end the render; give one";
  return Threads(parsed, &out->threads);
}

std::optional<std::string> ParseProbeArgs(std::span<const std::string_view> args, ProbeArgs* out) {
  // Probe takes no listen options, so --from and similar words are unknown here.
  static constexpr OptionSpec kOptions[] = {
      {"--soundbank", "", true}, {"--word", "", true}, {"--frames", "", true},
      {"--field", "", true},     {"--hex", "", false}, {"--speech", "", true},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  if (auto error = SoundBankOption(parsed, &out->soundbank)) return error;
  if (auto error = SpeechOption(parsed, &out->speech)) return error;
  auto word_text = parsed.get("--word");
  if (!word_text) return "probe needs a word index: --word W";
  // Bounded by the uint32_t maximum, so the cast below keeps the value exactly.
  auto word = ParseCount(*word_text, std::numeric_limits<uint32_t>::max());
  if (!word) return "--word needs a word index, got '" + *word_text + "'";
  out->word = static_cast<uint32_t>(*word);
  if (auto error = Frames(parsed, &out->frames)) return error;
  // Without --field, `out->field` keeps whatever it held before the call.
  if (auto field = parsed.get("--field")) {
    if (*field == "out") {
      out->field = ProbeField::kOut;
    } else if (*field == "aux") {
      out->field = ProbeField::kAux;
    } else {
      return "--field needs 'out' or 'aux', got '" + *field + "'";
    }
  }
  out->hex = parsed.has("--hex");
  return std::nullopt;
}

std::optional<std::string> ParseExportArgs(std::span<const std::string_view> args,
                                           ExportArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--output", "-o", true},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  // Export writes the embedded song, so it takes no positional at all.
  if (!parsed.positionals.empty()) {
    return "unexpected argument '" + parsed.positionals[0] + "'";
  }
  auto path = parsed.get("--output");
  if (!path || path->empty()) return "export needs an output file: -o SONG.exm";
  out->output_path = *path;
  return std::nullopt;
}

std::optional<std::string> ParseCompileArgs(std::span<const std::string_view> args,
                                            CompileArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--output", "-o", true},
      {"--midi", "", true, true},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  // Compile needs exactly one source text; zero or two are both errors.
  if (parsed.positionals.size() != 1) return "expected one song text to compile";
  out->source_path = parsed.positionals[0];
  auto path = parsed.get("--output");
  if (!path || path->empty()) return "missing -o SONG.exm";
  out->output_path = *path;
  // Every --midi occurrence, in order. An empty one is refused in the loop below.
  out->midi_paths = parsed.all("--midi");
  for (const std::string& midi : out->midi_paths)
    if (midi.empty()) return "--midi needs a file name";
  return std::nullopt;
}

std::optional<std::string> ParseSongFileArgs(std::span<const std::string_view> args,
                                             bool takes_output, SongFileArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--output", "-o", true},
  };
  ParsedArgs parsed;
  // first(0) leaves an empty option table when `takes_output` is false, so -o is then reported as
  // an unknown option.
  if (auto error = ParseArgs(args, std::span(kOptions).first(takes_output ? 1 : 0), &parsed))
    return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (parsed.positionals.size() != 1) return "expected one song file";
  out->song_path = parsed.positionals[0];
  // Without --output the result goes to "-".
  out->output_path = parsed.get("--output").value_or("-");
  // Reached only by "--output=" or an empty next word.
  if (out->output_path.empty()) return "--output needs a file name";
  return std::nullopt;
}

// The text of the EXM_SPEECH_NAMES_HELP macro is joined into this literal by adjacent
// string-literal concatenation, so the macro must expand to a string literal.
const std::string_view kPlayUsage =
    "Usage: exemusic play [SONG] [-o OUT.wav] [--precalc MS] [--threads N]\n"
    "       exemusic play SONG [--from T] [--to T] [--solo CH]... [--mute CH]... [--watch]\n"
    "                          [-o OUT]\n"
    "\n"
    "Plays a song (the embedded one without SONG) with the progress bar,\n"
    "then writes the whole rendering to OUT.wav (default exemusic.wav).\n"
    "Press ESC to stop the progress bar; the file is written in any case.\n"
    "SONG is a song file (.exm) or a song text (.exms), told apart by content.\n"
    "\n"
    "With --from, --to, --solo, --mute or --watch, play is for listening: it\n"
    "renders from the start silently, plays the range as soon as it is ready,\n"
    "and writes a file only with -o: the range (with --watch, the range of the\n"
    "last good version of the song), when q or ESC ends it.\n"
    "\n"
    "  -o, --output OUT.wav  the WAV file to write ('-': standard output, and the\n"
    "                        player's own text goes to standard error)\n"
    "  --precalc MS          rendering head start before playback (default 10000)\n"
    "  --threads N           threads to render with (default: the processor cores\n"
    "                        this program may use), where the song allows it\n"
    "  --soundbank PATH|none the General MIDI sample bank (see 'exemusic bank "
    "--help')\n" EXM_SPEECH_NAMES_HELP
    "  --from T, --to T      play from / up to T: seconds (83.5), minutes:seconds\n"
    "                        (1:23.5) or a bar at the song's tempo in 4/4 (bar:33)\n"
    "  --solo CH             let only the soloed channels (0-15) sound; repeatable\n"
    "  --mute CH             silence channel CH (its ChannelRoot outputs 0, so a\n"
    "                        sidechain that reads it hears it muted too); repeatable\n"
    "  --watch               replay from --from whenever the song text (or a MIDI\n"
    "                        file it imports) is saved; errors keep the last good song\n";

// Render's help text. Like play's, it splices in EXM_SPEECH_NAMES_HELP by literal concatenation.
const std::string_view kRenderUsage =
    "Usage: exemusic render [SONG] -o OUT [--frames N] [--from T] [--to T]\n"
    "                       [--solo CH]... [--mute CH]... [--stems DIR] [--stats]\n"
    "\n"
    "Renders a song (the embedded one without SONG; a song file or a song text)\n"
    "from frame 0 without playback and writes the selected range. The extension\n"
    "of OUT chooses the format: .wav (32-bit float), .flac (24-bit), .ogg\n"
    "(Vorbis), .opus (resampled to 48000 Hz) or .mp3.\n"
    "\n"
    "  -o, --output OUT      the audio file to write ('-': a WAV on standard output)\n"
    "  --frames N            render only the first N frames (at most the song's length)\n"
    "  --from T, --to T      write from / up to T: seconds (83.5), minutes:seconds\n"
    "                        (1:23.5) or a bar at the song's tempo in 4/4 (bar:33);\n"
    "                        the sound before T is rendered all the same\n"
    "  --solo CH             let only the soloed channels (0-15) sound; repeatable\n"
    "  --mute CH             silence channel CH (its ChannelRoot outputs 0, so a\n"
    "                        sidechain that reads it hears it muted too); repeatable\n"
    "  --stems DIR           also write DIR/chNN.wav for every sounding channel with\n"
    "                        events: the mix with only that channel sounding\n"
    "  --threads N           threads to render with (default: the processor cores\n"
    "                        this program may use): the song's independent channel\n"
    "                        sets render in parallel, with the same bytes as on one\n"
    "                        thread; stems render N at once, each on one thread\n"
    "  --soundbank PATH|none the General MIDI sample bank (see 'exemusic bank "
    "--help')\n" EXM_SPEECH_NAMES_HELP
    "  --stats               print timing, threads (or why the render is serial),\n"
    "                        peak memory, the speech synthesizer used, loudness\n"
    "                        (LUFS), loudness range, true and sample peak, DC\n"
    "                        offset, non-finite samples and a verdict against\n"
    "                        -14 LUFS / -1 dBTP\n";

// Probe's help text. It states the speech option inline instead of using the macro.
const std::string_view kProbeUsage =
    "Usage: exemusic probe [SONG] --word W [--frames N] [--field out|aux] [--hex]\n"
    "\n"
    "Renders a song and prints, after each frame, the frame number and the left\n"
    "and right lanes of the newest node of graph word W, or 'none' while that\n"
    "word has no live node.\n"
    "\n"
    "  --word W         the graph word index\n"
    "  --frames N       frames to render (default: the whole song)\n"
    "  --field out|aux  the field to print (default out)\n"
    "  --hex            print the lanes as 16 hex digits of their bit patterns\n"
    "  --soundbank PATH|none  the General MIDI sample bank (see 'exemusic bank --help')\n"
    "  --speech NAME    the speech synthesizer (see 'exemusic render --help')\n";

// Export's help text. Export accepts only -o, in line with ParseExportArgs.
const std::string_view kExportUsage =
    "Usage: exemusic export -o SONG.exm\n"
    "\n"
    "Writes the embedded song as a compiled song file.\n"
    "\n"
    "  -o, --output SONG.exm  the song file to write ('-': standard output)\n";

}  // namespace exm
