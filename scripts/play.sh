#!/usr/bin/env bash
# Builds exemusic (Release) and plays the embedded song; the WAV lands in the
# current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build" Release -DEXM_BUILD_TESTS=OFF -DEXM_BUILD_BENCH=OFF
exec "$root/build/tools/exemusic" "$@"
