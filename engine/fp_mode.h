// The render thread's floating-point mode: MXCSR 0xFFC0 (all exceptions masked,
// round toward zero, flush-to-zero, denormals-are-zero).
#pragma once

#include <immintrin.h>

namespace exm {

constexpr unsigned kRenderMxcsr = 0xFFC0;

// Sets the render mode for its lifetime and restores the previous mode (with the
// exception flags cleared) afterwards.
#if defined(__wasm__)
// WebAssembly rounds to nearest and keeps subnormals, with no mode to set: a
// page renders under that mode (web/README.md measures the difference).
class RenderFpMode {
 public:
  RenderFpMode() {}
  RenderFpMode(const RenderFpMode&) = delete;
  RenderFpMode& operator=(const RenderFpMode&) = delete;
};
#else
class RenderFpMode {
 public:
  RenderFpMode() : saved_(_mm_getcsr() & 0xFFC0) { _mm_setcsr(kRenderMxcsr); }
  ~RenderFpMode() { _mm_setcsr(saved_); }
  RenderFpMode(const RenderFpMode&) = delete;
  RenderFpMode& operator=(const RenderFpMode&) = delete;

 private:
  unsigned saved_;
};
#endif

}  // namespace exm
