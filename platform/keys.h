// The terminal: whether the standard streams are terminals, and ESC presses
// read from it. The POSIX backend switches a terminal on standard input to
// single-key mode; the null backend has no terminal and no key presses.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace exm {

// True when standard input, output or error is a terminal (progress lines and
// key reading are for terminals only).
bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();

// True when `bytes`, as read from the terminal, hold a press of ESC. An ESC
// that opens a key's escape sequence (ESC '[' or ESC 'O', sent by the arrow and
// function keys) is not a press.
bool HoldsEscapePress(std::span<const uint8_t> bytes);

// True when `bytes` hold a press of ESC, q or Q.
bool HoldsQuitPress(std::span<const uint8_t> bytes);

// Puts the terminal on standard input (if it is one) into non-canonical,
// no-echo mode until the result is destroyed or the process is ended by a
// signal such as Ctrl-C.
std::unique_ptr<KeyInput> OpenTerminalKeys();

}  // namespace exm
