#include "platform/resample.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/optional_libraries.h"
#include "platform/soxr_library.h"

namespace exm {
namespace {

// The standard mode (round to nearest, no flush to zero) for the duration of a call.
class StandardFpMode {
 public:
  StandardFpMode() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~StandardFpMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

// Tells of a failure: to `error`, else on standard error (a missing library
// once per process).
void report(const std::string& reason, bool library_missing, std::string* error) {
  if (error != nullptr) {
    *error = reason;
    return;
  }
  if (!library_missing) {
    std::fprintf(stderr, "exemusic: %s\n", reason.c_str());
    return;
  }
  static std::once_flag once;
  std::call_once(once, [&reason] {
    std::fprintf(stderr, "exemusic: %s; resampled sounds stay silent\n", reason.c_str());
  });
}

#if EXM_HAVE_SOXR

template <typename T>
std::vector<T> Resample(std::span<const T> in, uint32_t rate, soxr_datatype_t type,
                        std::string* error) {
  if (rate == kEngineRate || in.empty() || rate == 0) return {in.begin(), in.end()};
  std::string why;
  const SoxrLibrary* soxr = LoadSoxr(&why);
  if (soxr == nullptr) {
    report(why, true, error);
    return {};
  }
  // At least one frame: a few frames at a high rate round to none, and the
  // library must be given room for its output.
  const size_t out_len = std::max<size_t>(
      1, static_cast<size_t>(static_cast<double>(in.size()) * kEngineRate / rate + 0.5));
  std::vector<T> out(out_len);
  // Waves may be converted on several threads at once; the library's shared
  // tables are not known to be safe for that.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  StandardFpMode mode;
  const soxr_io_spec_t io = soxr->io_spec(type, type);
  soxr_io_spec_t spec = io;
  spec.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr->quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr->runtime_spec(1);
  size_t done = 0;
  const soxr_error_t failed =
      soxr->oneshot(rate, kEngineRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                    &done, &spec, &quality, &runtime);
  if (failed != nullptr) {
    report(std::string("resampling failed: ") + failed, false, error);
    return {};
  }
  if (done == 0) {
    // Input shorter than one output frame, which the library gives nothing
    // for: one frame of the input's mean.
    double sum = 0;
    for (const T v : in) sum += static_cast<double>(v);
    out.assign(1, static_cast<T>(sum / static_cast<double>(in.size())));
    return out;
  }
  out.resize(done);
  return out;
}

#else

enum { SOXR_FLOAT64_I, SOXR_INT16_I };

template <typename T>
std::vector<T> Resample(std::span<const T> in, uint32_t rate, int, std::string* error) {
  if (rate == kEngineRate || in.empty() || rate == 0) return {in.begin(), in.end()};
  report("this exemusic was built without libsoxr", true, error);
  return {};
}

#endif

}  // namespace

std::vector<double> ResampleTo44100(std::span<const double> in, uint32_t rate, std::string* error) {
  return Resample(in, rate, SOXR_FLOAT64_I, error);
}

std::vector<int16_t> ResampleTo44100(std::span<const int16_t> in, uint32_t rate,
                                     std::string* error) {
  return Resample(in, rate, SOXR_INT16_I, error);
}

}  // namespace exm
