// Rendering a song for the authoring commands: from frame 0 up to an end,
// with channels muted, as the engine of the render-ahead driver, so that a
// render can run on a thread while another watches it, or stop it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/song_file.h"
#include "platform/platform.h"
#include "player/render_ahead.h"

namespace exm {

struct RenderJob {
  const Song* song = nullptr;
  int64_t end_frame = 0;          // frames [0, end_frame) are rendered, in whole blocks
  uint16_t muted = 0;             // one bit per channel whose ChannelRoot outputs 0
  int threads = 1;                // render threads, where the song's channels allow more than one
  StartThread start_thread = {};  // where the threads past the first come from
};

struct RenderMonitor {
  std::atomic<int64_t> frames{0};  // frames done, published after each block (RenderSong)
  std::atomic<bool> stop{false};  // set by another thread: end after the current block (RenderSong)
  // Written by the render; read once it has ended.
  double startup_seconds = 0;  // building the engine
  double render_seconds = 0;
  double processor_seconds = 0;  // the process's processor time during the render
  std::string threads;           // how the render used its threads, and why (one line or more)
};

// Frames of the buffer that RenderSong fills for `end_frame` (whole blocks).
int64_t RenderBufferFrames(const Song& song, int64_t end_frame);

// The job as the driver's engine: start() builds the engine and mutes the
// channels, render() renders up to the job's end (RenderBufferFrames frames),
// on the job's threads when it need not resume. The timing and the thread
// report go to `monitor`, which outlives the engine.
std::unique_ptr<SongEngine> MakeJobEngine(const RenderJob& job, RenderMonitor* monitor);

// Renders the job on the calling thread into `out` (RenderBufferFrames
// frames), publishing its progress in `monitor` and ending early when asked
// to. Returns false when stopped early.
bool RenderSong(const RenderJob& job, float* out, RenderMonitor* monitor);

// Renders the job ahead on a render thread and waits for it, drawing a
// progress bar labelled `label` on standard error when that is a terminal. A
// job without a way to start threads takes the platform's.
void RenderWithProgress(Platform& platform, const RenderJob& job, float* out,
                        RenderMonitor* monitor, const std::string& label);

// The channels that have events in the song, one bit each.
uint16_t ChannelsWithEvents(const Song& song);

}  // namespace exm
