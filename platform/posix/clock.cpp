/*
 * Sleeps ms milliseconds, resuming with the time left after each signal interruption; zero or less
 * returns at once.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace exm {

void SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace exm
