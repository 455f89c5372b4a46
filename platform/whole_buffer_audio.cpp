/*
 * Hands a source's finished-in-place float buffer to an output that plays it in one go, and wraps
 * that output as an AudioDevice that reports progress as a frame count. PlayWholeBuffer checks
 * that the source has such a buffer and builds the device. The device does nothing until start()
 * passes the buffer to the output. After that, frames_played() reads the output's position.
 */
#include "platform/whole_buffer_audio.h"

#include <algorithm>

namespace exm {
namespace {

class WholeBufferDevice : public AudioDevice {
 public:
  WholeBufferDevice(std::span<const float> frames, std::unique_ptr<WholeBufferOutput> output)
      : frames_(frames), output_(std::move(output)) {}

  void start() override {
    started_ = true;
    // A refusal is only recorded here; frames_played() then reports the end of the buffer.
    failed_ = !output_->play(frames_, &error_);
  }

  // A device that refused the buffer counts as having played it all, so that
  // nobody waits for playback that never comes.
  int64_t frames_played() const override {
    // Frames are interleaved stereo, so two floats make one frame: 88200 floats give 44100 frames,
    // one second.
    const auto end = static_cast<int64_t>(frames_.size() / 2);
    if (!started_) return 0;
    if (failed_) return end;
    // Keeps whatever the output reports within 0 ... end, so callers never see a position past the
    // buffer.
    return std::clamp<int64_t>(output_->position(), 0, end);
  }

 private:
  std::span<const float> frames_;
  std::unique_ptr<WholeBufferOutput> output_;
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<AudioDevice> PlayWholeBuffer(AudioSource& source,
                                             std::unique_ptr<WholeBufferOutput> output,
                                             std::string* error) {
  const std::span<const float> frames = source.whole_buffer();
  // A null data pointer marks a source without a whole buffer.
  if (frames.data() == nullptr) {
    *error = "the audio device plays only a whole buffer, and this sound has none";
    return nullptr;
  }
  return std::make_unique<WholeBufferDevice>(frames, std::move(output));
}

}  // namespace exm
