#!/usr/bin/env bash
# The speed and memory figures of two builds of exemusic, measured in one run
# so that both see the same machine and load:
#   - Quenvale (song/quenvale.exms) rendered on one thread: seconds and times
#     real time;
#   - Quenvale on two threads: how many times faster than on one;
#   - the side-by-side workload (bench/side_by_side/voices.exms) against Csound
#     rendering ../shared/bench/voices.csd: exemusic's time over Csound's;
#   - peak memory (maximum resident set size) of the Quenvale renders;
#   - whether the two builds render the same bytes.
# Each figure is the least of RUNS runs (the runs least disturbed by other
# work); the builds take turns within each run. Times are wall-clock seconds;
# on a shared machine the processor times beside them are the fairer figure.
#
# Usage: bench/speed.sh BEFORE_BUILD AFTER_BUILD [RUNS]
#   BUILD   a Release build directory holding tools/exemusic (configure with
#           -DCMAKE_BUILD_TYPE=Release), e.g. one of main and one of a branch
#   RUNS    runs of every render (default 3)
#   CSD     environment: the Csound workload (default ../shared/bench/voices.csd
#           beside the repository, or beside its main worktree)
# Needs csound (apt-get install -y csound) and GNU time (/usr/bin/time). Csound
# is a tool of this benchmark only: no test needs it and CI does not install it.
# The whole of Quenvale renders four times per run (two builds, one and two
# threads): about two minutes a run at today's speed.
set -euo pipefail

usage() { sed -n '15,24p' "$0" | sed 's/^# \{0,1\}//'; }
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  usage
  exit 0
fi
if (($# < 2 || $# > 3)); then
  usage >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
runs=${3:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number, not '$runs'" >&2; exit 2; }
csd=${CSD:-$repo/../shared/bench/voices.csd}
if [[ -z ${CSD:-} && ! -f $csd ]]; then
  # A git worktree elsewhere: beside the main one.
  common=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [[ -n $common ]] && csd=$common/../../shared/bench/voices.csd
fi
csd=$(realpath -m "$csd")
names=(before after)
declare -A exemusic=([before]=$(realpath -m "$1/tools/exemusic")
                     [after]=$(realpath -m "$2/tools/exemusic"))
for b in "${names[@]}"; do
  [[ -x ${exemusic[$b]} ]] || { echo "no ${exemusic[$b]}: build exemusic first" >&2; exit 2; }
done
command -v csound >/dev/null || { echo "csound is missing: apt-get install -y csound" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time is missing: apt-get install -y time" >&2; exit 2; }
[[ -f $csd ]] || { echo "no Csound workload at $csd (set CSD)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each build compiles the songs itself (the compile is not timed).
for b in "${names[@]}"; do
  "${exemusic[$b]}" compile "$repo/song/quenvale.exms" -o "$work/$b-quenvale.exm" >/dev/null
  "${exemusic[$b]}" compile "$here/side_by_side/voices.exms" -o "$work/$b-voices.exm" >/dev/null
done
frames=$("${exemusic[before]}" info "$work/before-quenvale.exm" | awk '/^length:/ {print $2}')
song_seconds=$(echo "$frames / 44100" | bc -l)

# Runs a command in $work and prints "WALL CPU RSS_KIB": elapsed seconds, user
# plus system seconds, maximum resident set size.
measure() {
  (cd "$work" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/log" 2>&1) ||
    { cat "$work/log" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  echo "$wall $(echo "$user + $sys" | bc -l) $rss"
}

# The least value seen so far of each figure: best[KEY].
declare -A best
keep_least() {
  local key=$1 value=$2
  if [[ -z ${best[$key]:-} ]] || (($(echo "$value < ${best[$key]}" | bc -l))); then
    best[$key]=$value
  fi
}
declare -A differs=()

load=$(cut -d' ' -f1 /proc/loadavg)
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if (($(echo "$load > 0.5" | bc -l))); then
  echo "the machine is busy (load $load): wall times will be long and uneven" >&2
fi
for ((run = 1; run <= runs; run++)); do
  echo "run $run of $runs ..." >&2
  for b in "${names[@]}"; do
    for threads in 1 2; do
      read -r wall cpu rss < <(measure "${exemusic[$b]}" render "$work/$b-quenvale.exm" \
        --threads "$threads" -o "$work/$b-quenvale-$threads.wav")
      keep_least "$b.q$threads.wall" "$wall"
      keep_least "$b.q$threads.cpu" "$cpu"
      keep_least "$b.q$threads.rss" "$rss"
    done
    read -r wall cpu rss < <(measure "${exemusic[$b]}" render "$work/$b-voices.exm" \
      --threads 1 -o "$work/$b-voices.wav")
    keep_least "$b.v.wall" "$wall"
    keep_least "$b.v.cpu" "$cpu"
  done
  read -r wall cpu rss < <(measure csound "$csd")
  keep_least csound.wall "$wall"
  keep_least csound.cpu "$cpu"
  for file in quenvale-1 quenvale-2 voices; do
    cmp -s "$work/before-$file.wav" "$work/after-$file.wav" || differs[$file]=NO
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# A row: label, the figure of each build (printf format), and after / before.
row() {
  local label=$1 format=$2 before=$3 after=$4
  printf "%-44s $format $format %11.3f\n" "$label" "$before" "$after" "$(echo "$after / $before" | bc -l)"
}
ratio() { echo "$1 / $2" | bc -l; }

# Figures derived from the least times: fig[BUILD.NAME].
declare -A fig
for b in "${names[@]}"; do
  fig[$b.times]=$(ratio "$song_seconds" "${best[$b.q1.wall]}")
  fig[$b.two]=$(ratio "${best[$b.q1.wall]}" "${best[$b.q2.wall]}")
  fig[$b.csound]=$(ratio "${best[$b.v.wall]}" "${best[csound.wall]}")
  fig[$b.csound_cpu]=$(ratio "${best[$b.v.cpu]}" "${best[csound.cpu]}")
  fig[$b.rss1]=$(ratio "${best[$b.q1.rss]}" 1024)
  fig[$b.rss2]=$(ratio "${best[$b.q2.rss]}" 1024)
done

printf "%-44s %11s %11s %11s\n" "least of $runs runs" before after after/before
row "Quenvale, 1 thread: seconds" "%11.2f" "${best[before.q1.wall]}" "${best[after.q1.wall]}"
row "  processor seconds" "%11.2f" "${best[before.q1.cpu]}" "${best[after.q1.cpu]}"
row "  times real time ($(printf %.1f "$song_seconds") s of music; goal 30)" "%11.1f" \
  "${fig[before.times]}" "${fig[after.times]}"
row "Quenvale, 2 threads: seconds" "%11.2f" "${best[before.q2.wall]}" "${best[after.q2.wall]}"
row "  times faster than 1 thread (goal 1.8)" "%11.2f" "${fig[before.two]}" "${fig[after.two]}"
row "side by side: exemusic seconds" "%11.2f" "${best[before.v.wall]}" "${best[after.v.wall]}"
printf "%-44s %11.2f   (the same for both)\n" "  Csound seconds" "${best[csound.wall]}"
row "  exemusic / Csound (goal 0.5)" "%11.3f" "${fig[before.csound]}" "${fig[after.csound]}"
row "  the same in processor time" "%11.3f" "${fig[before.csound_cpu]}" "${fig[after.csound_cpu]}"
row "peak memory, 1 thread: MiB" "%11.1f" "${fig[before.rss1]}" "${fig[after.rss1]}"
row "peak memory, 2 threads: MiB" "%11.1f" "${fig[before.rss2]}" "${fig[after.rss2]}"
same=0
for file in quenvale-1 quenvale-2 voices; do
  printf "%-44s %11s\n" "same bytes, $file.wav" "${differs[$file]:-yes}"
  [[ -z ${differs[$file]:-} ]] || same=1
done
exit "$same"
