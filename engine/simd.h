// The instruction sets renders may use beyond SSE4.1, the build's baseline.
// Period kernels come in one version per set; all give the same bits, so the
// choice changes the speed only. The widest one the build and the processor
// have is used unless EXEMUSIC_SIMD (sse4.1, avx2, avx512) or a test narrows
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace exm {

enum class SimdPath { kSse41, kAvx2, kAvx512 };

// "sse4.1", "avx2", "avx512".
const char* SimdPathName(SimdPath path);
std::optional<SimdPath> SimdPathNamed(std::string_view name);

// True when this build has the path's kernels and the processor (with the
// operating system's support for its registers) can run them.
bool SimdPathAvailable(SimdPath path);

// The path renders use. The first call reads EXEMUSIC_SIMD; see SimdNotice.
SimdPath ActiveSimdPath();
// Sets the path renders use; false, with nothing changed, when it is not
// available.
bool SetSimdPath(SimdPath path);
// Why EXEMUSIC_SIMD was not followed (an unknown name, a path this machine
// lacks), or empty.
std::string SimdNotice();

}  // namespace exm
