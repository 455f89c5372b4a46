#!/usr/bin/env bash
# Builds exemusic with warnings as errors and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build-test" Debug -DEXM_WERROR=ON -DEXM_BUILD_BENCH=OFF
cd "$root/build-test"
ctest --output-on-failure -j"$(nproc)"
