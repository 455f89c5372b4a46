// The render-ahead driver: renders a song into the buffer that holds all of it,
// ahead of playback, either on a thread of its own or a few blocks at a time
// when its caller pumps it (where nothing may block, as in a browser), and
// publishes how far it has got. The same bytes either way: the buffer is what
// the WAV file is written from. RenderedPlayback plays a range of that buffer
// to an audio device, silent where the render has not yet got to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace exm {

// What the player shows of a song and how large a buffer it renders into.
struct SongInfo {
  std::string title;
  std::string author;
  int64_t total_samples = 0;  // frames played and written
  int64_t buffer_frames = 0;  // frames the render fills (whole blocks, >= total_samples)
};

// The engine as the driver uses it.
class SongEngine {
 public:
  virtual ~SongEngine() = default;
  virtual SongInfo info() = 0;
  // Builds the engine from the song, on the calling thread.
  virtual void start() = 0;
  // Renders the next blocks into `output` (the whole buffer, buffer_frames
  // frames), from where the last call stopped, until the buffer is full or
  // `after_block` returns false; it is called after each block with the frames
  // done so far. With `resumable` false the engine may render on several
  // threads, and a call stopped early then leaves nothing to resume.
  virtual void render(float* output, bool resumable,
                      const std::function<bool(int64_t)>& after_block) = 0;
};

class RenderAhead {
 public:
  // Renders `engine`'s song into `output`, which holds info().buffer_frames
  // frames and outlives the driver.
  RenderAhead(SongEngine& engine, float* output, int64_t buffer_frames);
  // Stops a render on a thread and waits for it.
  ~RenderAhead();
  RenderAhead(const RenderAhead&) = delete;
  RenderAhead& operator=(const RenderAhead&) = delete;

  // Builds the engine on the calling thread; otherwise the render does it first.
  void start_engine();
  // Renders the whole song on a thread `platform` starts.
  void run_on_thread(Platform& platform);
  // Renders up to `blocks` blocks on the calling thread; true once the render
  // is complete.
  bool pump(int blocks);
  // Ends a render on a thread after its current block and waits for it; a
  // stopped render is not complete.
  void stop();
  // Waits for a render on a thread to end.
  void join();

  // Frames of the buffer complete so far. A caller that reads n may read the
  // buffer's first n frames.
  int64_t rendered() const { return rendered_.load(std::memory_order_acquire); }
  // True once every frame is rendered.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  int64_t buffer_frames() const { return buffer_frames_; }
  const float* output() const { return output_; }

 private:
  bool publish(int64_t done);
  void finish_unless_stopped();

  SongEngine& engine_;
  float* output_;
  int64_t buffer_frames_;
  bool engine_started_ = false;
  std::atomic<int64_t> rendered_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::unique_ptr<Thread> thread_;
};

// Frames [from, to) of a render as an audio device's source. A frame the
// render has not yet published when the device asks for it is played as
// silence and the position moves on: playback keeps time with the clock, and
// the file, written from the buffer once the render ends, is complete all the
// same.
class RenderedPlayback : public AudioSource {
 public:
  RenderedPlayback(const RenderAhead& render, int64_t from, int64_t to)
      : render_(render), from_(from), to_(to) {}
  int64_t pull(float* out, int64_t frames) override;
  // The range in place, filled by the render as it goes.
  std::span<const float> whole_buffer() const override;
  int64_t frames() const { return to_ - from_; }

 private:
  const RenderAhead& render_;
  int64_t from_;
  int64_t to_;
  int64_t next_ = 0;  // the range's next frame; read and written by the device's thread
};

}  // namespace exm
