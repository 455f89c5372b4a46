#!/usr/bin/env bash
# Builds exemusic with warnings as errors and runs every test: the tests in a
# Release build (whole songs render in seconds there), and a Debug build of the
# program alone for comparing renders between the two build types.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build-debug" Debug -DEXM_WERROR=ON -DEXM_BUILD_TESTS=OFF \
  -DEXM_BUILD_BENCH=OFF
"$root/scripts/setup.sh" "$root/build-test" Release -DEXM_WERROR=ON \
  -DEXM_OTHER_EXEMUSIC="$root/build-debug/tools/exemusic"
cd "$root/build-test"
ctest --output-on-failure -j"$(nproc)"

# The build without any optional library (the configuration of platforms that
# have none), in build-minimal/.
"$root/scripts/minimal_build_test.sh" "$root/build-minimal"
