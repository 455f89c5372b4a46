// Plays an AudioSource through SDL2. The device's callback pulls as many frames
// as SDL asks for and counts those the source supplied; that count is the play
// position.
// SDL2 (and ALSA, whose error output is silenced) are loaded when a device is
// opened, so the commands that never play do not pay for loading them.
#include "platform/sdl_audio.h"

#include <SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace exm {
namespace {

// The SDL2 functions the device calls, from the library loaded at run time.
struct SdlLibrary {
  decltype(&SDL_SetHint) set_hint;
  decltype(&SDL_InitSubSystem) init_subsystem;
  decltype(&SDL_QuitSubSystem) quit_subsystem;
  decltype(&SDL_GetError) get_error;
  decltype(&SDL_OpenAudioDevice) open_audio_device;
  decltype(&SDL_CloseAudioDevice) close_audio_device;
  decltype(&SDL_PauseAudioDevice) pause_audio_device;
};

template <typename F>
bool resolve(void* library, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  return *f != nullptr;
}

// ALSA reports a missing sound card with several lines on stderr before SDL
// gives up; the caller prints one line of its own instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (alsa == nullptr) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  int (*set_handler)(Handler) = nullptr;
  if (resolve(alsa, "snd_lib_error_set_handler", &set_handler)) set_handler(SilentAlsaErrors);
}

// Loads SDL2 once; null with the reason in `error` when it is missing.
const SdlLibrary* load_sdl(std::string* error) {
  static SdlLibrary sdl;
  static std::string failure;
  static const bool loaded = [] {
    silence_alsa();
    void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      failure = std::string("cannot load SDL2: ") + (reason ? reason : "libSDL2-2.0.so.0");
      return false;
    }
    if (resolve(library, "SDL_SetHint", &sdl.set_hint) &&
        resolve(library, "SDL_InitSubSystem", &sdl.init_subsystem) &&
        resolve(library, "SDL_QuitSubSystem", &sdl.quit_subsystem) &&
        resolve(library, "SDL_GetError", &sdl.get_error) &&
        resolve(library, "SDL_OpenAudioDevice", &sdl.open_audio_device) &&
        resolve(library, "SDL_CloseAudioDevice", &sdl.close_audio_device) &&
        resolve(library, "SDL_PauseAudioDevice", &sdl.pause_audio_device)) {
      return true;
    }
    failure = "cannot load SDL2: a function is missing from libSDL2-2.0.so.0";
    return false;
  }();
  if (!loaded) {
    *error = failure;
    return nullptr;
  }
  return &sdl;
}

class SdlAudioDevice : public AudioDevice {
 public:
  SdlAudioDevice(const SdlLibrary& sdl, AudioSource& source) : sdl_(sdl), source_(source) {}

  ~SdlAudioDevice() override {
    if (device_ != 0) sdl_.close_audio_device(device_);
    if (initialized_) sdl_.quit_subsystem(SDL_INIT_AUDIO);
  }

  bool open(std::string* error) {
    // The player handles Ctrl-C itself (it restores the terminal).
    sdl_.set_hint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (sdl_.init_subsystem(SDL_INIT_AUDIO) != 0) {
      *error = sdl_.get_error();
      return false;
    }
    initialized_ = true;
    SDL_AudioSpec want;
    std::memset(&want, 0, sizeof want);
    want.freq = 44100;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 2048;
    want.callback = &SdlAudioDevice::Callback;
    want.userdata = this;
    SDL_AudioSpec have;
    device_ = sdl_.open_audio_device(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      *error = sdl_.get_error();
      return false;
    }
    return true;
  }

  void start() override { sdl_.pause_audio_device(device_, 0); }

  int64_t frames_played() const override { return played_.load(std::memory_order_acquire); }

 private:
  static void Callback(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlAudioDevice*>(user);
    // AUDIO_F32SYS stereo: 8 bytes a frame, the stream suitably aligned.
    const int64_t n = self->source_.pull(reinterpret_cast<float*>(stream), len / 8);
    self->played_.fetch_add(n, std::memory_order_release);
  }

  const SdlLibrary& sdl_;
  AudioSource& source_;
  std::atomic<int64_t> played_{0};
  SDL_AudioDeviceID device_ = 0;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AudioDevice> OpenSdlAudio(AudioSource& source, std::string* error) {
  const SdlLibrary* sdl = load_sdl(error);
  if (sdl == nullptr) return nullptr;
  auto device = std::make_unique<SdlAudioDevice>(*sdl, source);
  if (!device->open(error)) return nullptr;
  return device;
}

}  // namespace exm
