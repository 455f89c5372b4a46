#!/usr/bin/env bash
# Renders the same workload with exemusic and with Csound on this machine and
# prints both times and their ratio. Usage: bench/side_by_side/run.sh [BUILD_DIR]
# (default build-release; configure it with `cmake -DCMAKE_BUILD_TYPE=Release`).
# Needs csound (apt-get install -y csound). Only the .csd is run: `csound
# --version` waits forever on Debian 12.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-release}
exemusic=$build/tools/exemusic
csd=${CSD:-/work/shared/bench/voices.csd}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[[ -x $exemusic ]] || { echo "no $exemusic: build exemusic in $build first" >&2; exit 2; }
command -v csound >/dev/null || { echo "csound is missing: apt-get install -y csound" >&2; exit 2; }
[[ -f $csd ]] || { echo "no Csound workload at $csd (set CSD)" >&2; exit 2; }

"$exemusic" compile "$here/voices.exms" -o "$work/voices.exm" >/dev/null

# Elapsed wall-clock seconds of a command, run in $work.
seconds() {
  local start end
  start=$(date +%s.%N)
  (cd "$work" && "$@" >"$work/log" 2>&1) || { cat "$work/log" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

exm=$(seconds "$exemusic" render "$work/voices.exm" -o "$work/exemusic-voices.wav")
cs=$(seconds csound "$csd")
printf 'exemusic  %8.2f s\n' "$exm"
printf 'csound    %8.2f s\n' "$cs"
printf 'ratio     %8.3f (exemusic / csound; the goal is 0.5 or less)\n' "$(echo "$exm / $cs" | bc -l)"
