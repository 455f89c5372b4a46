// exemusic probe [SONG.exm] --word W: renders and prints one node's field after
// every frame. Values are captured under the render mode and printed between
// blocks with the default mode back, because printf rounds per the mode.
#include <fmt/format.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "engine/song_file.h"
#include "platform/platform.h"
#include "platform/sample_sources.h"
#include "tools/command.h"

namespace exm {
namespace {

// One probed frame: left and right hold the raw bit patterns of the two doubles, and live is false
// when the node's table entry was not live at that frame.
struct ProbeSample {
  int64_t frame;
  bool live;
  uint64_t left, right;
};

// Each sample becomes one line: "frame none", "frame" with two 16-digit hex bit patterns, or
// "frame" with two %.17g values, which are enough digits to tell any two doubles apart.
void AppendSample(const ProbeSample& s, bool hex, std::string* out) {
  char line[96];
  int n;
  if (!s.live) {
    n = std::snprintf(line, sizeof line, "%" PRId64 " none\n", s.frame);
  } else if (hex) {
    n = std::snprintf(line, sizeof line, "%" PRId64 " %016" PRIx64 " %016" PRIx64 "\n", s.frame,
                      s.left, s.right);
  } else {
    n = std::snprintf(line, sizeof line, "%" PRId64 " %.17g %.17g\n", s.frame,
                      std::bit_cast<double>(s.left), std::bit_cast<double>(s.right));
  }
  out->append(line, static_cast<size_t>(n));
}

// Why `word` names no node or constant of a valid song: the node or constant
// whose words it lies inside. Nullopt for a node's or constant's first word.
std::optional<std::string> WordInside(const Song& song, uint32_t word) {
  // The opcode table must be set up before a node's name is looked up in it below.
  InitOpcodeTable();
  const GraphView view(song);
  // Below first_constant_word the words are nodes laid end to end, so the loop walks node sizes
  // from word 0 to find the node that holds `word`. With sizes 3 and 5 and word 4, start goes from
  // 0 to 3 and stops there because 3+5 > 4. Since 3 != 4, the message names words 3..7.
  if (word < song.first_constant_word) {
    uint32_t start = 0;
    while (start + view.node_size(start) <= word) start += view.node_size(start);
    if (start == word) return std::nullopt;
    return fmt::format(
        "--word {} lies inside the {} node of words {}..{}; probe its first word, {}", word,
        OpcodeTable[NodeWord{song.graph[start]}.opcode()].name, start,
        start + view.node_size(start) - 1, start);
  }
  // Mono constants take 2 words from first_constant_word and stereo constants take 4 words from
  // first_stereo_word. With a stereo pool at 100 and word 106, start is 106 - (6 % 4) = 104, which
  // gives words 104..107.
  if (view.is_constant_start(word)) return std::nullopt;
  const bool stereo = word >= song.first_stereo_word;
  const uint32_t pool = stereo ? song.first_stereo_word : song.first_constant_word;
  const uint32_t size = stereo ? 4 : 2;
  const uint32_t start = word - (word - pool) % size;
  return fmt::format(
      "--word {} lies inside the {} constant of words {}..{}; probe its first word, {}", word,
      stereo ? "stereo" : "mono", start, start + size - 1, start);
}

}  // namespace

int ProbeCommand(std::span<const std::string_view> args) {
  ProbeArgs probe;
  if (auto done = ParseCommandArgs("probe", kProbeUsage, ParseProbeArgs, args, &probe)) {
    return *done;
  }
  if (auto error = UseSystemSampleSources(probe.soundbank, probe.speech))
    return UsageError("probe", *error);
  Song storage;
  const Song* song = nullptr;
  if (!LoadSong(probe.song_path, &storage, &song)) return kExitUsage;
  // The cast to int64_t keeps the upper bound from wrapping around as an unsigned value when
  // end_word is 0.
  if (probe.word >= song->end_word) {
    return UsageError("probe", "--word " + std::to_string(probe.word) +
                                   " is outside the song's graph words 0.." +
                                   std::to_string(static_cast<int64_t>(song->end_word) - 1));
  }
  if (const auto inside = WordInside(*song, probe.word)) return UsageError("probe", *inside);
  const int64_t total = song->total_samples();
  // Without --frames the probe covers the whole song.
  const int64_t frames = probe.frames.value_or(total);
  if (frames > total) {
    return UsageError("probe", "--frames " + std::to_string(frames) + " is more than the song's " +
                                   std::to_string(total) + " frames");
  }
  auto platform = MakeSystemPlatform();
  if (!platform->cpu_has_sse41()) {
    return Fail(kExitFailure, "rendering needs a processor with SSE4.1");
  }

  const uint32_t word = probe.word;
  const bool aux = probe.field == ProbeField::kAux;
  bool output_failed = false;
  {
    auto thread = platform->start_thread([&] {
      EngineState state;
      StartEngine(state, *song);
      Renderer renderer(state);
      // One block of interleaved stereo floats, samples_per_block frames long.
      std::vector<float> block(static_cast<size_t>(song->samples_per_block()) * 2);
      std::vector<ProbeSample> samples;
      samples.reserve(block.size() / 2);
      // The render works in whole blocks, so the observer ignores frames at or past the requested
      // count.
      renderer.set_frame_observer([&](int64_t frame) {
        if (frame >= frames) return;
        ProbeSample s = {frame, NodeTableEntryLive(word), 0, 0};
        if (s.live) {
          const Node* node = state.NodeTable[word];
          const StereoValue v = aux ? node->aux : node->out;
          s.left = std::bit_cast<uint64_t>(v.left());
          s.right = std::bit_cast<uint64_t>(v.right());
        }
        samples.push_back(s);
      });
      std::string text;
      int64_t done = 0;
      while (done < frames && !renderer.done()) {
        samples.clear();
        // Renders one block; the observer has filled `samples` with that block's frames before
        // they are formatted.
        done += renderer.render(block.data(), 1);
        text.clear();
        for (const ProbeSample& s : samples) AppendSample(s, probe.hex, &text);
        // Each block's lines are written as soon as it is rendered; a short write sets the flag
        // and ends the thread.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
          output_failed = true;
          return;
        }
      }
    });
  }
  // A failed flush also counts as a write failure.
  if (output_failed || std::fflush(stdout) != 0) {
    return Fail(kExitFailure, "cannot write to standard output");
  }
  return kExitOk;
}

}  // namespace exm
