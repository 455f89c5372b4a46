// The Windows build has no libsoxr: waves at 44100 Hz are copied, others
// cannot be converted and stay silent (a DLS bank's waves need no resampling).
#include "platform/resample.h"

#include <cstdio>
#include <mutex>

namespace exm {
namespace {

template <typename T>
std::vector<T> Resample(std::span<const T> in, uint32_t rate, std::string* error) {
  if (rate == kEngineRate || in.empty() || rate == 0) return {in.begin(), in.end()};
  constexpr const char* kReason = "the Windows build has no resampler (libsoxr)";
  if (error != nullptr) {
    *error = kReason;
  } else {
    static std::once_flag once;
    std::call_once(once, [] {
      std::fprintf(stderr, "exemusic: %s; resampled sounds stay silent\n", kReason);
    });
  }
  return {};
}

}  // namespace

std::vector<double> ResampleTo44100(std::span<const double> in, uint32_t rate, std::string* error) {
  return Resample(in, rate, error);
}

std::vector<int16_t> ResampleTo44100(std::span<const int16_t> in, uint32_t rate,
                                     std::string* error) {
  return Resample(in, rate, error);
}

}  // namespace exm
