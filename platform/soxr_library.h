// libsoxr's functions, from the library loaded on first use (resampling the
// waves of a SoundFont, spoken lines and Opus output).
#pragma once

#include "platform/optional_libraries.h"
#if EXM_HAVE_SOXR

#include <soxr.h>

#include <string>

#include "platform/shared_library.h"

namespace exm {

struct SoxrLibrary {
  decltype(&soxr_io_spec) io_spec;
  decltype(&soxr_quality_spec) quality_spec;
  decltype(&soxr_runtime_spec) runtime_spec;
  decltype(&soxr_oneshot) oneshot;
};

// libsoxr, loaded once; null with the reason in `error` when it cannot be.
inline const SoxrLibrary* LoadSoxr(std::string* error) {
  static SoxrLibrary soxr;
  static std::string failure;
  static const bool loaded = [] {
    constexpr const char* kName = "libsoxr.so.0";
    void* library = OpenSharedLibrary(kName, &failure);
    return library != nullptr &&
           ResolveFunction(library, kName, "soxr_io_spec", &soxr.io_spec, &failure) &&
           ResolveFunction(library, kName, "soxr_quality_spec", &soxr.quality_spec, &failure) &&
           ResolveFunction(library, kName, "soxr_runtime_spec", &soxr.runtime_spec, &failure) &&
           ResolveFunction(library, kName, "soxr_oneshot", &soxr.oneshot, &failure);
  }();
  if (!loaded) {
    *error = failure;
    return nullptr;
  }
  return &soxr;
}

}  // namespace exm

#endif
