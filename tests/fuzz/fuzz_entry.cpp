// libFuzzer entry of one target of tests/fuzz/fuzz_targets.h, chosen by the
// build (EXM_FUZZ_TARGET). A target that reports a fault aborts, which
// libFuzzer saves as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = exm::fuzz::EXM_FUZZ_TARGET({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
