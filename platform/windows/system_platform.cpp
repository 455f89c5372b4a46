// The Platform of Windows: console writes with WriteFile (untranslated bytes),
// Sleep, threads with large stacks, the WinMM wave-output device playing the
// whole buffer, the console's keys and crash-safe file writes.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/whole_buffer_audio.h"
#include "platform/windows/wave_out.h"

namespace exm {
namespace {

// As on Linux: the global graph renders from a flat plan, but building a graph
// (at start-up and for each voice) still recurses through it, deeper than
// Windows' default stack of 1 MiB allows.
constexpr size_t kThreadStackBytes = size_t{8} << 20;

void WriteRaw(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return;
    text.remove_prefix(written);
  }
}

class WindowsThread : public Thread {
 public:
  explicit WindowsThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = CreateThread(nullptr, kThreadStackBytes, &WindowsThread::Run, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread_ == nullptr) {
      std::fprintf(stderr, "exemusic: cannot start a thread (error %lu)\n", GetLastError());
      std::abort();
    }
  }
  ~WindowsThread() override {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<WindowsThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  HANDLE thread_;
};

class WindowsPlatform : public Platform {
 public:
  explicit WindowsPlatform(bool text_to_stderr)
      : out_(GetStdHandle(text_to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {}

  bool cpu_has_sse41() override { return CpuHasSse41(); }
  void write_out(std::string_view text) override { WriteRaw(out_, text); }
  void write_err(std::string_view text) override { WriteRaw(GetStdHandle(STD_ERROR_HANDLE), text); }
  void sleep_ms(int ms) override { SleepMilliseconds(ms); }

  std::unique_ptr<Thread> start_thread(std::function<void()> body) override {
    return std::make_unique<WindowsThread>(std::move(body));
  }

  std::unique_ptr<AudioDevice> open_audio(AudioSource& source, std::string* error) override {
    std::unique_ptr<WholeBufferOutput> output = OpenWaveOut(error);
    if (!output) return nullptr;
    return PlayWholeBuffer(source, std::move(output), error);
  }

  std::unique_ptr<KeyInput> open_keys() override { return OpenTerminalKeys(); }

  bool write_file(const std::string& path, std::span<const std::span<const uint8_t>> pieces,
                  std::string* error) override {
    return WriteFileReplacing(path, pieces, error);
  }

 private:
  HANDLE out_;
};

}  // namespace

std::unique_ptr<Platform> MakeSystemPlatform(bool text_to_stderr) {
  return std::make_unique<WindowsPlatform>(text_to_stderr);
}

}  // namespace exm
