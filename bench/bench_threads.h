// Threads for the benchmarks' parallel renders: std::thread with the system's
// stack size.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "engine/engine.h"

namespace exm {

inline StartThread BenchThreads() {
  return [](std::function<void()> body) -> std::function<void()> {
    auto thread = std::make_shared<std::thread>(std::move(body));
    return [thread] { thread->join(); };
  };
}

}  // namespace exm
