// 16-byte aligned memory for StereoValue arrays, given back with std::free.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace exm {

// `bytes` must be a multiple of 16. Windows' C library has no aligned_alloc,
// and its malloc aligns to 16 bytes on x86-64 already.
inline void* AllocateAligned16(size_t bytes) {
#ifdef _WIN32
  return std::malloc(bytes);
#else
  return std::aligned_alloc(16, bytes);
#endif
}

}  // namespace exm
