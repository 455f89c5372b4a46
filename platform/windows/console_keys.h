// ESC (and q) from the console's input, read with ReadConsoleInput: key events
// reach a console program whatever window has the focus for the console, and
// are not lost to the line editor.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace exm {

// Keys of the console on standard input; none when standard input is not a
// console (a file or a pipe).
std::unique_ptr<KeyInput> OpenConsoleKeys();

}  // namespace exm
