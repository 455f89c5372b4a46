/*
 * Picks the instruction-set path renders use. On first need it takes the widest path both the
 * build and the processor offer, then lets EXEMUSIC_SIMD name another path if that one is
 * available, keeping a notice when the request is unknown or unavailable. The choice lives in one
 * function-local static shared by ActiveSimdPath, SetSimdPath and SimdNotice. SetSimdPath replaces
 * the path but keeps any notice from start-up.
 */
#include "engine/simd.h"

#include <cstdlib>

namespace exm {
namespace {

struct Choice {
  SimdPath path;
  std::string notice;
};

SimdPath best_path() {
  // Widest first, so the first path that is available wins. SSE4.1 needs no check because every
  // build has it.
  for (SimdPath path : {SimdPath::kAvx512, SimdPath::kAvx2})
    if (SimdPathAvailable(path)) return path;
  return SimdPath::kSse41;
}

Choice& choice() {
  // Built once, on the first call from any caller; an unset or empty EXEMUSIC_SIMD keeps the
  // widest path with no notice.
  static Choice c = [] {
    Choice first{best_path(), {}};
    const char* asked = std::getenv("EXEMUSIC_SIMD");
    if (asked == nullptr || *asked == '\0') return first;
    const auto path = SimdPathNamed(asked);
    if (!path) {
      first.notice = std::string("EXEMUSIC_SIMD=") + asked +
                     " is not one of sse4.1, avx2, avx512: using " + SimdPathName(first.path);
    } else if (!SimdPathAvailable(*path)) {
      first.notice = std::string("EXEMUSIC_SIMD=") + asked +
                     ": this build or processor lacks it: using " + SimdPathName(first.path);
    } else {
      first.path = *path;
    }
    return first;
  }();
  return c;
}

}  // namespace

const char* SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::kAvx512:
      return "avx512";
    case SimdPath::kAvx2:
      return "avx2";
    default:
      return "sse4.1";
  }
}

std::optional<SimdPath> SimdPathNamed(std::string_view name) {
  for (SimdPath path : {SimdPath::kSse41, SimdPath::kAvx2, SimdPath::kAvx512})
    if (name == SimdPathName(path)) return path;
  return std::nullopt;
}

bool SimdPathAvailable(SimdPath path) {
#if EXM_WIDE_KERNELS
  // Must run before __builtin_cpu_supports, which reads the feature data this fills in.
  __builtin_cpu_init();
#endif
  switch (path) {
    case SimdPath::kSse41:
      return true;
#if EXM_WIDE_KERNELS
    // The compiler's check covers the operating system's saving of the wide
    // registers as well as the processor's flags.
    case SimdPath::kAvx2:
      return __builtin_cpu_supports("avx2") != 0;
    case SimdPath::kAvx512:
      return __builtin_cpu_supports("avx512f") != 0;
#endif
    default:
      return false;
  }
}

SimdPath ActiveSimdPath() { return choice().path; }

bool SetSimdPath(SimdPath path) {
  // An unavailable path leaves the current choice untouched.
  if (!SimdPathAvailable(path)) return false;
  choice().path = path;
  return true;
}

std::string SimdNotice() { return choice().notice; }

}  // namespace exm
