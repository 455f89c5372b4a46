// Plays one float32 stereo buffer through SDL2. The device's callback copies
// frames from the buffer and counts them; that count is the play position.
#include "platform/sdl_audio.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace exm {
namespace {

// ALSA reports a missing sound card with several lines on stderr before SDL
// gives up; the caller prints one line of its own instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class SdlAudioDevice : public AudioDevice {
 public:
  SdlAudioDevice(const float* frames, int64_t frame_count)
      : frames_(frames), frame_count_(frame_count) {}

  ~SdlAudioDevice() override {
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (initialized_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  bool open(std::string* error) {
    snd_lib_error_set_handler(SilentAlsaErrors);
    // The player handles Ctrl-C itself (it restores the terminal).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *error = SDL_GetError();
      return false;
    }
    initialized_ = true;
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = 44100;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 2048;
    want.callback = &SdlAudioDevice::Callback;
    want.userdata = this;
    SDL_AudioSpec have;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      *error = SDL_GetError();
      return false;
    }
    return true;
  }

  void start() override { SDL_PauseAudioDevice(device_, 0); }

  int64_t frames_played() const override { return played_.load(std::memory_order_acquire); }

 private:
  static void Callback(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlAudioDevice*>(user);
    const int64_t wanted = len / 8;
    const int64_t position = self->played_.load(std::memory_order_relaxed);
    const int64_t n = std::min(wanted, self->frame_count_ - position);
    std::memcpy(stream, self->frames_ + 2 * position, static_cast<size_t>(n) * 8);
    std::memset(stream + n * 8, 0, static_cast<size_t>(len - n * 8));
    self->played_.store(position + n, std::memory_order_release);
  }

  const float* frames_;
  int64_t frame_count_;
  std::atomic<int64_t> played_{0};
  SDL_AudioDeviceID device_ = 0;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AudioDevice> OpenSdlAudio(const float* frames, int64_t frame_count,
                                          std::string* error) {
  auto device = std::make_unique<SdlAudioDevice>(frames, frame_count);
  if (!device->open(error)) return nullptr;
  return device;
}

}  // namespace exm
