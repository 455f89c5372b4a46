/*
 * Compiles song text files for tests and renders a Song offline into interleaved stereo floats.
 * Text that cannot be read, compiled or validated fails the calling test at the caller's file and
 * line, then throws. RenderSong starts an engine on a copy of the song, drives a Renderer with
 * std::thread workers from StdThreads, shuts the engine down and trims the buffer. Fnv1a hashes
 * the resulting bytes.
 */
#include "tests/support/render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "engine/engine.h"
#include "song_format/compiler.h"

namespace exm::test {

Song CompileSongFile(const std::string& path, const char* file, int line) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  songfmt::CompileOptions options;
  options.file = std::filesystem::path(path).filename().string();
  const songfmt::CompileResult result = songfmt::CompileSongSource(text, options);
  // A stream that failed to open reports only that the path cannot be read; otherwise an empty
  // diagnostic list means the text compiled, and only then does validation run.
  std::string messages = in ? songfmt::FormatDiagnostics(result.errors) : "cannot read " + path;
  if (messages.empty()) {
    if (const auto invalid = songfmt::ValidateCompiled(result, options))
      messages = songfmt::FormatDiagnostic(*invalid);
  }
  if (!messages.empty()) {
    ADD_FAILURE_AT(file, line) << "the song does not compile:\n" << messages;
    throw std::runtime_error("song does not compile");
  }
  return result.song;
}

std::vector<float> RenderSong(const Song& whole, int32_t frames, int threads) {
  Song song = whole;
  if (frames < 0) {
    frames = song.total_samples();
  } else {
    // A shorter song renders the same frames up to its end.
    std::memcpy(&song.events[kEventTotalSamplesOffset], &frames, sizeof frames);
  }
  // RenderedFrames sizes the buffer from the block size; after rendering it is cut to exactly two
  // floats per requested frame.
  std::vector<float> out(2 * RenderedFrames(frames, song.samples_per_block()));
  EngineState state;
  StartEngine(state, song);
  {
    Renderer renderer(state, threads, StdThreads());
    renderer.render(out.data(), INT64_MAX);
  }
  ShutdownEngine(state);
  out.resize(2 * static_cast<size_t>(frames));
  return out;
}

StartThread StdThreads() {
  return [](std::function<void()> body) -> std::function<void()> {
    // std::thread is move-only and std::function needs a copyable callable, so the thread is held
    // by shared_ptr; the returned function joins it.
    auto thread = std::make_shared<std::thread>(std::move(body));
    return [thread] { thread->join(); };
  };
}

uint64_t Fnv1a(std::span<const float> samples) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  // These are the 64-bit FNV-1a offset basis and prime, and an empty span hashes to the basis. The
  // hash covers raw float bytes, so it depends on the platform's byte order.
  uint64_t h = 0xcbf29ce484222325;
  for (size_t k = 0; k < samples.size_bytes(); ++k) {
    h ^= bytes[k];
    h *= 0x100000001b3;
  }
  return h;
}

}  // namespace exm::test
