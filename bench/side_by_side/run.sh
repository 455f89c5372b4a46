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
# The workload lies beside the repository (../shared/bench/voices.csd from its
# root) unless CSD names another; made absolute, as Csound runs in $work.
csd=$(realpath -m "${CSD:-$repo/../shared/bench/voices.csd}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[[ -x $exemusic ]] || { echo "no $exemusic: build exemusic in $build first" >&2; exit 2; }
command -v csound >/dev/null || { echo "csound is missing: apt-get install -y csound" >&2; exit 2; }
[[ -f $csd ]] || { echo "no Csound workload at $csd (set CSD)" >&2; exit 2; }

"$exemusic" compile "$here/voices.exms" -o "$work/voices.exm" >/dev/null

# "WALL CPU" seconds of a command run in $work: elapsed time, and user plus
# system time (the fairer figure on a shared machine).
measure() {
  (cd "$work" && /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/log" 2>&1) ||
    { cat "$work/log" >&2; exit 1; }
  read -r wall user sys <"$work/time"
  echo "$wall $(echo "$user + $sys" | bc -l)"
}

# One thread against Csound's one: the workload's voices all play in one
# channel set, which a second thread cannot split.
read -r exm_wall exm_cpu < <(measure "$exemusic" render "$work/voices.exm" --threads 1 -o "$work/exemusic-voices.wav")
read -r cs_wall cs_cpu < <(measure csound "$csd")
printf '%-9s %9s %9s\n' "" "wall s" "cpu s"
printf '%-9s %9.2f %9.2f\n' exemusic "$exm_wall" "$exm_cpu"
printf '%-9s %9.2f %9.2f\n' csound "$cs_wall" "$cs_cpu"
printf '%-9s %9.3f %9.3f   (exemusic / csound; the goal is 0.5 or less)\n' ratio \
  "$(echo "$exm_wall / $cs_wall" | bc -l)" "$(echo "$exm_cpu / $cs_cpu" | bc -l)"
