// The console on Windows: ESC (and q) read with ReadConsoleInput, whose key
// events reach a console program whatever has the focus for its console and
// are not lost to the line editor (GetAsyncKeyState sees no keys typed in a
// terminal window). A standard stream is a terminal when it is a console.
#include "platform/keys.h"

#include <windows.h>

namespace exm {
namespace {

bool IsConsole(DWORD stream) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(stream), &mode) != 0;
}

class ConsoleKeys : public KeyInput {
 public:
  ConsoleKeys() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
    console_ = input_ != nullptr && input_ != INVALID_HANDLE_VALUE &&
               GetConsoleMode(input_, &saved_mode_) != 0;
    // Key presses as events, without the line editor's echo; Ctrl-C still
    // ends the program.
    if (console_) SetConsoleMode(input_, ENABLE_PROCESSED_INPUT);
  }
  ~ConsoleKeys() override {
    if (console_) SetConsoleMode(input_, saved_mode_);
  }

  bool escape_pressed() override { return read_presses(false); }
  bool quit_pressed() override { return read_presses(true); }

 private:
  // Takes every waiting event; true when one is a press of ESC (or with
  // `quit_keys`, of q or Q).
  bool read_presses(bool quit_keys) {
    bool pressed = false;
    DWORD waiting = 0;
    while (console_ && GetNumberOfConsoleInputEvents(input_, &waiting) && waiting > 0) {
      INPUT_RECORD events[16];
      DWORD read = 0;
      if (!ReadConsoleInputW(input_, events, 16, &read) || read == 0) break;
      for (DWORD k = 0; k < read; ++k) {
        if (events[k].EventType != KEY_EVENT || !events[k].Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& key = events[k].Event.KeyEvent;
        const wchar_t c = key.uChar.UnicodeChar;
        if (key.wVirtualKeyCode == VK_ESCAPE || c == 27) pressed = true;
        if (quit_keys && (c == L'q' || c == L'Q')) pressed = true;
      }
    }
    return pressed;
  }

  HANDLE input_;
  DWORD saved_mode_ = 0;
  bool console_ = false;
};

}  // namespace

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

std::unique_ptr<KeyInput> OpenTerminalKeys() { return std::make_unique<ConsoleKeys>(); }

}  // namespace exm
