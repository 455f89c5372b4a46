// Waiting. Time itself is std::chrono::steady_clock, which every platform has;
// a sleep goes through the platform so that it resumes after a signal for the
// rest of its time.
#pragma once

namespace exm {

// Sleeps at least `ms` milliseconds (none for 0 or less).
void SleepMilliseconds(int ms);

}  // namespace exm
