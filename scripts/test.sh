#!/usr/bin/env bash
# Builds exemusic with warnings as errors and runs every test, including a
# comparison of renders between a Debug and a Release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# GCC 12 gives false -Wrestrict and -Wmaybe-uninitialized warnings inside the
# standard library at -O3, so only the Debug build treats warnings as errors.
"$root/scripts/setup.sh" "$root/build-release" Release -DEXM_BUILD_TESTS=OFF
"$root/scripts/setup.sh" "$root/build-test" Debug -DEXM_WERROR=ON \
  -DEXM_OTHER_EXEMUSIC="$root/build-release/tools/exemusic"
cd "$root/build-test"
ctest --output-on-failure -j"$(nproc)"
