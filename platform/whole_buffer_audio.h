// A device that plays one whole buffer by itself (a wave-output device handed
// the whole song once, reporting the position it has reached), as an
// AudioDevice on the pull interface: it takes the source's whole buffer, which
// the render keeps filling in place behind the device's back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace exm {

// The output such a device offers.
class WholeBufferOutput {
 public:
  virtual ~WholeBufferOutput() = default;
  // Starts playing `frames` (interleaved float32 stereo at 44100 Hz) once, from
  // its first frame; the buffer outlives the output. False with the reason in
  // `error` when the device refuses it.
  virtual bool play(std::span<const float> frames, std::string* error) = 0;
  // Frames played so far.
  virtual int64_t position() const = 0;
};

// The AudioDevice that plays `source`'s whole buffer on `output` when started.
// A source without one cannot be played so: null, with the reason in `error`.
// Frames the render has not reached when the device plays them are heard as
// what the buffer holds there (silence, for a buffer that starts zero-filled).
// A device that refuses the buffer when started counts as having played it.
std::unique_ptr<AudioDevice> PlayWholeBuffer(AudioSource& source,
                                             std::unique_ptr<WholeBufferOutput> output,
                                             std::string* error);

}  // namespace exm
