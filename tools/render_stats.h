// The text of `render --stats`: timing, memory, loudness and levels, and a
// one-line verdict against the loudness norm of the streaming services.
#pragma once

#include <cstdint>
#include <string>

#include "platform/loudness.h"

namespace exm {

// The norm the verdict measures against.
inline constexpr double kTargetLufs = -14.0;
inline constexpr double kLufsTolerance = 1.0;
inline constexpr double kMaxTruePeakDb = -1.0;

struct RenderTiming {
  int64_t rendered_frames = 0;  // from frame 0, whatever part was written
  double load_seconds = 0;      // reading (and compiling) the song
  double startup_seconds = 0;   // building the engine
  double render_seconds = 0;
  double processor_seconds = 0;  // processor time of every thread during the render
  int64_t peak_memory_bytes = 0;
};

// The timing lines: frames, start-up, wall time, processor time (where measured),
// real-time factor, peak memory.
std::string FormatTiming(const RenderTiming& timing, int64_t written_frames);

// The line naming the speech synthesizers a render used (`used`: "" for none).
std::string FormatSpeech(const std::string& used);

// The level lines, each value in its unit; silence is named, not numbered.
std::string FormatLevels(const LoudnessReport& report);

// One line of a stem's levels: loudness, true peak, sample peak.
std::string StemLevels(const LoudnessReport& report);

// One line an author can act on, starting with "verdict: ".
std::string LoudnessVerdict(const LoudnessReport& report);

// 20 log10(x): -infinity for 0.
double ToDecibels(double linear);

}  // namespace exm
