#include "tools/cli_args.h"

#include <limits>

namespace exm {
namespace {

constexpr int64_t kMaxFrames = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxPrecalcMs = 3600 * 1000;

const OptionSpec* FindOption(std::span<const OptionSpec> options, std::string_view word) {
  for (const OptionSpec& option : options) {
    if (word == option.name || (!option.alias.empty() && word == option.alias)) return &option;
  }
  return nullptr;
}

// At most one positional: the song file.
std::optional<std::string> SongPath(const ParsedArgs& parsed, std::optional<std::string>* out) {
  if (parsed.positionals.size() > 1) {
    return "unexpected argument '" + parsed.positionals[1] + "'";
  }
  if (!parsed.positionals.empty()) *out = parsed.positionals[0];
  return std::nullopt;
}

std::optional<std::string> Frames(const ParsedArgs& parsed, std::optional<int64_t>* out) {
  if (auto text = parsed.get("--frames")) {
    *out = ParseCount(*text, kMaxFrames);
    if (!*out)
      return "--frames needs a frame count from 0 to " + std::to_string(kMaxFrames) + ", got '" +
             *text + "'";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParsedArgs::get(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ParsedArgs::all(std::string_view name) const {
  auto it = repeated.find(name);
  if (it == repeated.end()) return {};
  return it->second;
}

std::optional<std::string> ParseArgs(std::span<const std::string_view> args,
                                     std::span<const OptionSpec> options, ParsedArgs* out) {
  bool options_ended = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view word = args[k];
    if (options_ended || word.size() < 2 || word[0] != '-') {
      out->positionals.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      out->help = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const OptionSpec* option = FindOption(options, name);
    if (option == nullptr) return "unknown option '" + std::string(name) + "'";
    const std::string key(option->name);
    if (out->has(key) && !option->repeats) return "option " + key + " given twice";
    if (!option->takes_value) {
      if (equals != std::string_view::npos) return "option " + key + " takes no value";
      out->values[key] = "";
    } else if (equals != std::string_view::npos) {
      out->values[key] = std::string(word.substr(equals + 1));
    } else if (k + 1 < args.size()) {
      out->values[key] = std::string(args[++k]);
    } else {
      return "option " + key + " needs a value";
    }
    if (option->repeats) out->repeated[key].push_back(out->values[key]);
  }
  return std::nullopt;
}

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

std::optional<std::string> ParsePlayArgs(std::span<const std::string_view> args, PlayArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--output", "-o", true},
      {"--precalc", "", true},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  if (auto path = parsed.get("--output")) {
    if (path->empty()) return "--output needs a file name";
    out->output_path = *path;
  }
  if (auto text = parsed.get("--precalc")) {
    auto ms = ParseCount(*text, kMaxPrecalcMs);
    if (!ms) {
      return "--precalc needs milliseconds from 0 to " + std::to_string(kMaxPrecalcMs) + ", got '" +
             *text + "'";
    }
    out->precalc_ms = static_cast<int>(*ms);
  }
  return std::nullopt;
}

std::optional<std::string> ParseRenderArgs(std::span<const std::string_view> args,
                                           RenderArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--output", "-o", true},
      {"--frames", "", true},
      {"--stats", "", false},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  auto path = parsed.get("--output");
  if (!path || path->empty()) return "render needs an output file: -o OUT.wav";
  out->output_path = *path;
  if (auto error = Frames(parsed, &out->frames)) return error;
  out->stats = parsed.has("--stats");
  return std::nullopt;
}

std::optional<std::string> ParseProbeArgs(std::span<const std::string_view> args, ProbeArgs* out) {
  static constexpr OptionSpec kOptions[] = {
      {"--word", "", true},
      {"--frames", "", true},
      {"--field", "", true},
      {"--hex", "", false},
  };
  ParsedArgs parsed;
  if (auto error = ParseArgs(args, kOptions, &parsed)) return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (auto error = SongPath(parsed, &out->song_path)) return error;
  auto word_text = parsed.get("--word");
  if (!word_text) return "probe needs a word index: --word W";
  auto word = ParseCount(*word_text, std::numeric_limits<uint32_t>::max());
  if (!word) return "--word needs a word index, got '" + *word_text + "'";
  out->word = static_cast<uint32_t>(*word);
  if (auto error = Frames(parsed, &out->frames)) return error;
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
  if (parsed.positionals.size() != 1) return "expected one song text to compile";
  out->source_path = parsed.positionals[0];
  auto path = parsed.get("--output");
  if (!path || path->empty()) return "missing -o SONG.exm";
  out->output_path = *path;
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
  if (auto error = ParseArgs(args, std::span(kOptions).first(takes_output ? 1 : 0), &parsed))
    return error;
  out->help = parsed.help;
  if (out->help) return std::nullopt;
  if (parsed.positionals.size() != 1) return "expected one song file";
  out->song_path = parsed.positionals[0];
  out->output_path = parsed.get("--output").value_or("-");
  if (out->output_path.empty()) return "--output needs a file name";
  return std::nullopt;
}

const std::string_view kPlayUsage =
    "Usage: exemusic play [SONG.exm] [-o OUT.wav] [--precalc MS]\n"
    "\n"
    "Plays a song (the embedded one without SONG.exm) with the progress bar,\n"
    "then writes the whole rendering to OUT.wav (default exemusic.wav).\n"
    "Press ESC to stop the progress bar; the file is written in any case.\n"
    "\n"
    "  -o, --output OUT.wav  the WAV file to write\n"
    "  --precalc MS          rendering head start before playback (default 10000)\n";

const std::string_view kRenderUsage =
    "Usage: exemusic render [SONG.exm] -o OUT.wav [--frames N] [--stats]\n"
    "\n"
    "Renders a song (the embedded one without SONG.exm) from frame 0 without\n"
    "playback and writes it as a 32-bit float stereo WAV file.\n"
    "\n"
    "  -o, --output OUT.wav  the WAV file to write\n"
    "  --frames N            render only the first N frames (at most the song's length)\n"
    "  --stats               print frames, wall time and the real-time factor\n";

const std::string_view kProbeUsage =
    "Usage: exemusic probe [SONG.exm] --word W [--frames N] [--field out|aux] [--hex]\n"
    "\n"
    "Renders a song and prints, after each frame, the frame number and the left\n"
    "and right lanes of the newest node of graph word W, or 'none' while that\n"
    "word has no live node.\n"
    "\n"
    "  --word W         the graph word index\n"
    "  --frames N       frames to render (default: the whole song)\n"
    "  --field out|aux  the field to print (default out)\n"
    "  --hex            print the lanes as 16 hex digits of their bit patterns\n";

const std::string_view kExportUsage =
    "Usage: exemusic export -o SONG.exm\n"
    "\n"
    "Writes the embedded song as a compiled song file.\n"
    "\n"
    "  -o, --output SONG.exm  the song file to write\n";

}  // namespace exm
