// Sleeping until an atomic value changes, and waking its sleepers: the render
// threads' and the wave converter's waits. std::atomic's own wait and notify
// where they are sound (Linux: a futex on the value's address). mingw-w64's
// GCC 12 library waits through a shared pool of condition variables and loses
// wake-ups: a thread goes on sleeping on a value that has changed, and the
// join of a render thread hangs. There every address hashes to one of a few
// mutexes with a condition variable; a waiter checks the value under the
// mutex, and a waker takes the mutex after the change before it wakes, so no
// change falls between the check and the sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace exm {

#ifdef _WIN32
inline constexpr bool kLockedAtomicWaits = true;
#else
inline constexpr bool kLockedAtomicWaits = false;
#endif

namespace atomic_wait {

struct Bucket {
  std::mutex mutex;
  std::condition_variable changed;
};

inline Bucket& BucketOf(const void* address) {
  static Bucket buckets[16];
  return buckets[(reinterpret_cast<uintptr_t>(address) >> 6) % 16];
}

// The mutex-and-condition-variable waits, on every platform (for the tests).
template <typename T>
void LockedWait(const std::atomic<T>& value, T old, std::memory_order order) {
  Bucket& bucket = BucketOf(&value);
  std::unique_lock lock(bucket.mutex);
  while (value.load(order) == old) bucket.changed.wait(lock);
}

// Wakes every sleeper of the bucket: those of other addresses check their own
// value and sleep again.
template <typename T>
void LockedWakeAll(const std::atomic<T>& value) {
  Bucket& bucket = BucketOf(&value);
  { const std::lock_guard lock(bucket.mutex); }
  bucket.changed.notify_all();
}

}  // namespace atomic_wait

// Returns once `value` no longer holds `old` (at once if it does not).
template <typename T>
void WaitWhileEqual(const std::atomic<T>& value, T old, std::memory_order order) {
  if constexpr (kLockedAtomicWaits) {
    atomic_wait::LockedWait(value, old, order);
  } else {
    value.wait(old, order);
  }
}

// Wakes every thread in WaitWhileEqual on `value`; call after changing it.
template <typename T>
void WakeAll(std::atomic<T>& value) {
  if constexpr (kLockedAtomicWaits) {
    atomic_wait::LockedWakeAll(value);
  } else {
    value.notify_all();
  }
}

// Wakes one thread in WaitWhileEqual on `value` (or more).
template <typename T>
void WakeOne(std::atomic<T>& value) {
  if constexpr (kLockedAtomicWaits) {
    atomic_wait::LockedWakeAll(value);
  } else {
    value.notify_one();
  }
}

}  // namespace exm
