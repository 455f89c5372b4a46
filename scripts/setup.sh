#!/usr/bin/env bash
# Installs the Debian packages exemusic builds with (as root), or prints the
# command to run; then configures and builds into the given build directory.
#   scripts/setup.sh BUILD_DIR [Release|Debug] [extra cmake arguments...]
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsdl2-dev libasound2-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev libsoxr-dev
          libebur128-dev libespeak-ng-dev espeak-ng-data flite1-dev libflite1
          timgm6mb-soundfont clang-format tmux
          g++-mingw-w64-x86-64-posix wine64  # the Windows build and its tests under wine
          emscripten chromium nodejs)  # the web player page and its browser test

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "exemusic needs these Debian packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
type=${2:-Release}
shift $(( $# > 2 ? 2 : $# ))
echo "Building exemusic ($type) in $build ..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
ninja -C "$build" -j"$(nproc)" --quiet >&2
