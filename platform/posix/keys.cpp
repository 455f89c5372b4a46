// The terminal on POSIX: ESC polling on standard input. A terminal is switched
// to non-canonical, no-echo mode so single key presses arrive at once; signal
// handlers put the saved mode back before the process dies of SIGINT, SIGTERM
// and the like.
#include "platform/keys.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace exm {
namespace {

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
constexpr int kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// Read by the signal handlers; written only while they are not installed.
struct termios saved_mode;
volatile sig_atomic_t mode_saved = 0;

void RestoreAndDie(int sig) {
  if (mode_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  // SA_RESETHAND has put the default action back; the signal is blocked until
  // this handler returns and then ends the process as it would have.
  ::raise(sig);
}

class TerminalKeys : public KeyInput {
 public:
  TerminalKeys() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    mode_saved = 1;
    struct sigaction action = {};
    action.sa_handler = RestoreAndDie;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int k = 0; k < kSignalCount; ++k) {
      ::sigaction(kRestoringSignals[k], &action, &previous_[k]);
    }
    struct termios raw = saved_mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    terminal_ = true;
  }

  ~TerminalKeys() override {
    if (!terminal_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    for (int k = 0; k < kSignalCount; ++k)
      ::sigaction(kRestoringSignals[k], &previous_[k], nullptr);
    mode_saved = 0;
  }

  bool escape_pressed() override { return pressed(HoldsEscapePress); }
  bool quit_pressed() override { return pressed(HoldsQuitPress); }

 private:
  bool pressed(bool (*holds)(std::span<const uint8_t>)) {
    bool pressed = false;
    while (open_) {
      struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) break;
      uint8_t bytes[256];
      const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
      if (n <= 0) {
        // End of input (or an error): there is nothing more to wait for.
        open_ = n < 0 && errno == EINTR;
        break;
      }
      pressed = pressed || holds({bytes, static_cast<size_t>(n)});
    }
    return pressed;
  }

  bool terminal_ = false;
  bool open_ = true;
  struct sigaction previous_[kSignalCount] = {};
};

}  // namespace

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::unique_ptr<KeyInput> OpenTerminalKeys() { return std::make_unique<TerminalKeys>(); }

}  // namespace exm
