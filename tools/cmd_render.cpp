// exemusic render [SONG] -o OUT: renders from frame 0 without playback or
// waits and writes the selected range in the format of OUT's extension;
// optionally one WAV per channel (stems) and a report of timing and loudness.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/loudness.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sample_sources.h"
#include "platform/speech.h"
#include "tools/audio_output.h"
#include "tools/command.h"
#include "tools/progress_bar.h"
#include "tools/render_stats.h"
#include "tools/song_render.h"
#include "tools/time_position.h"

namespace exm {
namespace {

using Clock = std::chrono::steady_clock;

std::string StemName(int channel) {
  return std::string("ch") + static_cast<char>('0' + channel / 10) +
         static_cast<char>('0' + channel % 10) + ".wav";
}

// One stem being rendered or done: its channel, and what its render thread
// found (written by that thread, read once it has ended).
struct Stem {
  int channel = 0;
  RenderMonitor monitor;
  std::string error;
  LoudnessReport levels;
};

// One WAV per channel with events that is not muted: the mix with only that
// channel sounding, over the same range as the mix. Up to `threads` stems
// render at once, each with its own engine and buffer; each render thread
// writes and measures its own stems, and the report follows channel order.
int WriteStems(Platform& platform, const Song& song, const FrameRange& range, uint16_t muted,
               const std::string& folder, int threads, bool stats, std::FILE* report) {
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) return Fail(kExitFailure, "cannot create " + folder + ": " + failed.message());
  const uint16_t channels = ChannelsWithEvents(song) & static_cast<uint16_t>(~muted);
  std::vector<std::unique_ptr<Stem>> stems;
  for (int ch = 0; ch < 16; ++ch) {
    if (((channels >> ch) & 1) == 0) continue;
    stems.push_back(std::make_unique<Stem>());
    stems.back()->channel = ch;
  }
  if (stems.empty()) return kExitOk;
  const size_t workers = std::min(stems.size(), static_cast<size_t>(threads));
  const size_t buffer_samples = static_cast<size_t>(RenderBufferFrames(song, range.to)) * 2;
  std::atomic<size_t> next{0};
  std::atomic<size_t> running{workers};
  auto work = [&] {
    // The render writes every frame of the buffer (whole blocks): no clearing.
    const auto buffer = std::make_unique_for_overwrite<float[]>(buffer_samples);
    for (size_t k = next++; k < stems.size(); k = next++) {
      Stem& stem = *stems[k];
      const uint16_t others = static_cast<uint16_t>(0xFFFF ^ (1u << stem.channel));
      RenderSong({&song, range.to, others}, buffer.get(), &stem.monitor);
      const std::string path = folder + "/" + StemName(stem.channel);
      const float* written = buffer.get() + 2 * range.from;
      if (!WriteAudioOutput(platform, path, written, range.frames(), &stem.error)) {
        stem.error = "cannot write " + path + ": " + stem.error;
      } else if (stats) {
        stem.levels = MeasureLoudness(written, range.frames());
      }
    }
    running.fetch_sub(1, std::memory_order_release);
  };
  std::vector<std::unique_ptr<Thread>> pool;
  for (size_t w = 0; w < workers; ++w) pool.push_back(platform.start_thread(work));
  const int64_t total = range.to * static_cast<int64_t>(stems.size());
  ProgressBar bar(fmt::format("{} stems", stems.size()), total, StderrIsTerminal());
  while (running.load(std::memory_order_acquire) > 0) {
    int64_t done = 0;
    for (const auto& stem : stems) done += std::min(stem->monitor.frames.load(), range.to);
    bar.update(done);
    platform.sleep_ms(50);
  }
  pool.clear();
  bar.clear();
  for (const auto& stem : stems) {
    if (!stem->error.empty()) return Fail(kExitFailure, stem->error);
    if (stats) {
      std::fprintf(report, "%s/%s: %s\n", folder.c_str(), StemName(stem->channel).c_str(),
                   StemLevels(stem->levels).c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int RenderCommand(std::span<const std::string_view> args) {
  RenderArgs render;
  if (auto done = ParseCommandArgs("render", kRenderUsage, ParseRenderArgs, args, &render)) {
    return *done;
  }
  if (!render.output_path.empty()) {
    if (auto error = CheckAudioOutputPath(render.output_path)) return UsageError("render", *error);
  }
  // Every file written: the output and the stems.
  std::vector<std::string> outputs;
  if (!render.output_path.empty()) outputs.push_back(render.output_path);
  if (render.stems_dir) {
    for (int ch = 0; ch < 16; ++ch) outputs.push_back(*render.stems_dir + "/" + StemName(ch));
  }
  std::vector<std::string> inputs;
  if (render.song_path) inputs.push_back(*render.song_path);
  for (const std::string& output : outputs) {
    if (!RefuseOutputOverInput("render", output, inputs)) return kExitUsage;
  }
  if (auto error = UseSystemSampleSources(render.soundbank, render.speech))
    return UsageError("render", *error);
  RenderTiming timing;
  const Clock::time_point load_start = Clock::now();
  Song storage;
  const Song* song = nullptr;
  if (!LoadSong(render.song_path, &storage, &song, &inputs)) return kExitUsage;
  for (const std::string& output : outputs) {
    if (!RefuseOutputOverInput("render", output, inputs)) return kExitUsage;
  }
  // A rendering written to standard output leaves it to the audio alone.
  std::FILE* report = IsStandardOutput(render.output_path) ? stderr : stdout;
  timing.load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();

  const int64_t total = song->total_samples();
  const SongClock clock{song->tempo(), song->samples_per_block(), total};
  FrameRange range;
  if (auto error = ResolveFrameRange(render.listen.from, render.listen.to, clock, &range)) {
    return UsageError("render", *error);
  }
  if (render.frames) {
    if (*render.frames > total) {
      return UsageError("render", "--frames " + std::to_string(*render.frames) +
                                      " is more than the song's " + std::to_string(total) +
                                      " frames");
    }
    if (render.listen.from && range.from >= *render.frames) {
      return UsageError("render", "--frames " + std::to_string(*render.frames) +
                                      " must come after --from " + FormatSongTime(range.from));
    }
    range.to = *render.frames;
  }
  auto platform = MakeSystemPlatform();
  if (!platform->cpu_has_sse41()) {
    return Fail(kExitFailure, "rendering needs a processor with SSE4.1");
  }

  if (!render.output_path.empty()) {
    // The render writes every frame of the buffer (whole blocks): no clearing.
    const auto buffer = std::make_unique_for_overwrite<float[]>(
        static_cast<size_t>(RenderBufferFrames(*song, range.to)) * 2);
    RenderMonitor monitor;
    const int threads = render.threads.value_or(AvailableCores());
    RenderWithProgress(*platform, {song, range.to, render.listen.muted, threads}, buffer.get(),
                       &monitor, "rendering");
    timing.rendered_frames = range.to;
    timing.startup_seconds = monitor.startup_seconds;
    timing.render_seconds = monitor.render_seconds;
    timing.processor_seconds = monitor.processor_seconds;
    const float* written = buffer.get() + 2 * range.from;
    std::string error;
    if (!WriteAudioOutput(*platform, render.output_path, written, range.frames(), &error)) {
      return Fail(kExitFailure, "cannot write " + render.output_path + ": " + error);
    }
    if (render.stats) {
      timing.peak_memory_bytes = PeakMemoryBytes();
      const LoudnessReport levels = MeasureLoudness(written, range.frames());
      const std::string text = FormatTiming(timing, range.frames()) + monitor.threads +
                               FormatSpeech(SpeechUsed()) + FormatLevels(levels) +
                               LoudnessVerdict(levels) + "\n";
      std::fputs(text.c_str(), report);
    }
  }
  if (render.stems_dir) {
    return WriteStems(*platform, *song, range, render.listen.muted, *render.stems_dir,
                      render.threads.value_or(AvailableCores()), render.stats, report);
  }
  return kExitOk;
}

}  // namespace exm
