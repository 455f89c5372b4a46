// Waiting on Windows: Sleep, which no signal interrupts.
#include "platform/clock.h"

#include <windows.h>

namespace exm {

void SleepMilliseconds(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace exm
