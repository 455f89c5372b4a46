// Sleeping through the C++ library alone.
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace exm {

void SleepMilliseconds(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace exm
