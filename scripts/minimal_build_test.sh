#!/usr/bin/env bash
# Builds exemusic and exemusic-player without any of the optional libraries
# (SDL2, libsndfile, libsoxr, libebur128, espeak-ng, Flite), as a platform
# without them builds, and checks that they say what is missing and still
# write WAV: the bytes of a render, and a bundled song played with no device.
#   scripts/minimal_build_test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-minimal}
shift $(( $# > 0 ? 1 : 0 ))
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEXM_BUILD_TESTS=OFF \
  -DEXM_BUILD_BENCH=OFF -DEXM_WITHOUT="sdl2;sndfile;soxr;ebur128;espeak;flite" \
  -DEXM_WINDOWS=OFF -DEXM_WEB=OFF "${launcher[@]}" "$@" >/dev/null
ninja -C "$build" -j"$(nproc)" --quiet exemusic exemusic-player

fail() { echo "minimal build: $*" >&2; exit 1; }
if grep -q 'EXM_HAVE_[A-Z0-9]* 1' "$build/generated/platform/optional_libraries.h"; then
  fail "built with an optional library:"$'\n'"$(grep 'EXM_HAVE_' "$build/generated/platform/optional_libraries.h")"
fi

exemusic=$build/tools/exemusic
song=$root/tests/songs/first_melody.exms
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A format that needs libsndfile is refused before rendering, with the reason.
if "$exemusic" render "$song" --frames 4410 -o out.flac 2>err.txt; then
  fail "render -o out.flac succeeded"
fi
grep -q 'this exemusic was built without libsndfile: it writes WAV only' err.txt ||
  fail "render -o out.flac said: $(cat err.txt)"
[[ ! -e out.flac ]] || fail "render -o out.flac left a file"

# WAV is written, with a header and the frames asked for (32-bit float stereo).
"$exemusic" render "$song" --frames 44100 -o out.wav 2>err.txt ||
  fail "render -o out.wav failed: $(cat err.txt)"
[[ $(head -c 4 out.wav) == RIFF ]] || fail "out.wav is no RIFF file"
(( $(stat -c %s out.wav) > 44100 * 8 )) || fail "out.wav has fewer than 44100 frames"

# The player: no device (SDL2 is missing), so it says why and writes the WAV,
# the same bytes as render.
"$exemusic" render "$song" -o whole.wav 2>/dev/null
"$exemusic" bundle "$song" -o melody >/dev/null
./melody </dev/null >out.txt 2>err.txt || fail "the bundled player failed: $(cat out.txt err.txt)"
grep -q 'built without SDL2' out.txt err.txt ||
  fail "the bundled player did not say it has no SDL2: $(cat out.txt err.txt)"
cmp -s melody.wav whole.wav || fail "the bundled player's WAV differs from render's"
echo "minimal build: exemusic and exemusic-player without optional libraries say so and write WAV" >&2
