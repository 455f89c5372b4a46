// The Platform of the real system: console writes with write(2), POSIX sleeps
// and threads, SDL2 audio, the terminal's keys and crash-safe file writes.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/optional_libraries.h"
#include "platform/platform.h"
#include "platform/sdl_audio.h"

namespace exm {
namespace {

// The global graph renders from a flat plan: a whole render of Quenvale,
// start-up included, uses about 75 KB of its thread's stack. Building a graph
// (at start-up and for each voice) still recurses through it, so the request
// keeps room for a song of the deepest chain of nodes its words can hold.
constexpr size_t kThreadStackBytes = size_t{8} << 20;

#if !EXM_HAVE_SDL2
constexpr const char* kNoSdl2 = "this exemusic was built without SDL2: it plays no sound";
#endif

void WriteRaw(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> body) : body_(std::move(body)) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    const int err = pthread_create(&thread_, &attributes, &PosixThread::Run, this);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
      std::fprintf(stderr, "exemusic: cannot start a thread (error %d)\n", err);
      std::abort();
    }
  }
  ~PosixThread() override { pthread_join(thread_, nullptr); }

 private:
  static void* Run(void* self) {
    static_cast<PosixThread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t thread_;
};

class SystemPlatform : public Platform {
 public:
  bool cpu_has_sse41() override { return CpuHasSse41(); }

  explicit SystemPlatform(bool text_to_stderr)
      : out_fd_(text_to_stderr ? STDERR_FILENO : STDOUT_FILENO) {}

  void write_out(std::string_view text) override { WriteRaw(out_fd_, text); }
  void write_err(std::string_view text) override { WriteRaw(STDERR_FILENO, text); }

  void sleep_ms(int ms) override { SleepMilliseconds(ms); }

  std::unique_ptr<Thread> start_thread(std::function<void()> body) override {
    return std::make_unique<PosixThread>(std::move(body));
  }

  std::unique_ptr<AudioDevice> open_audio(AudioSource& source, std::string* error) override {
#if EXM_HAVE_SDL2
    return OpenSdlAudio(source, error);
#else
    (void)source;
    *error = kNoSdl2;
    return nullptr;
#endif
  }

  std::unique_ptr<KeyInput> open_keys() override { return OpenTerminalKeys(); }

  bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                  std::string* error) override {
    return WriteFileReplacing(path, pieces, error);
  }

 private:
  int out_fd_;
};

}  // namespace

std::unique_ptr<Platform> MakeSystemPlatform(bool text_to_stderr) {
  return std::make_unique<SystemPlatform>(text_to_stderr);
}

}  // namespace exm
