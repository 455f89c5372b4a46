#!/usr/bin/env bash
# Builds the fuzz targets (clang; every library instrumented for coverage with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs each
# target for SECONDS with its dictionary, starting from the seeds in
# tests/fuzz/seeds/TARGET and the corpus it grew before (build-fuzz/corpus/TARGET).
#   tests/fuzz/run.sh [SECONDS] [TARGET...]    (default: 300 s, every target)
# Inputs that crash are written to build-fuzz/crashes/TARGET/; copied to
# tests/fuzz/regressions/TARGET/, they run in the ordinary test suite. With
# KEEP_GOING=1 a target goes on after a crash (libFuzzer's fork mode).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-300}
shift || true
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(song_file song_text midi dls soundfont)
build="$root/build-fuzz"

if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DEXM_FUZZ=ON -DEXM_BUILD_TESTS=OFF -DEXM_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$build" "${targets[@]/%/_fuzz}"

# Longest inputs: texts long enough to nest past the depth limits, binary files
# long enough for many chunks and tracks.
declare -A max_len=([song_file]=65536 [song_text]=16384 [midi]=16384 [dls]=65536 [soundfont]=65536)

# One line per target: executions, coverage (edges and features), corpus size,
# crashes and slow inputs. libFuzzer separates a status line's count from its event by a TAB.
summary=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20
           -rss_limit_mb=2048 -dict="$root/tests/fuzz/dict/$target.dict"
           -artifact_prefix="$crashes/" -print_final_stats=1)
  [[ ${KEEP_GOING:-0} == 1 ]] && options+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  echo "== $target: $seconds s"
  "$build/tests/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "$root/tests/fuzz/seeds/$target" \
    >"$build/$target.log" 2>&1 || true
  grep -E '^==[0-9]+==ERROR|^SUMMARY|^INFO: exiting' "$build/$target.log" || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -n 1)
  status=$(grep -E '^#[0-9]+[[:space:]]+(INITED|NEW|REDUCE|pulse|DONE|RELOAD)' "$build/$target.log" |
           tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$status")
  # Faults (crash-, leak-, timeout-, oom- inputs) apart from inputs that were
  # only slow (slow-unit-, over 10 s: on a busy machine, not a fault).
  found=$(find "$crashes" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$crashes" -type f -name 'slow-unit-*' | wc -l)
  line=$(printf '%-10s %10s executions  cov %6s  ft %7s  corpus %6s  crashes %s  slow %s' \
         "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found" "$slow")
  echo "   $line (log $build/$target.log, crashes in $crashes)"
  summary+=("$line")
done
echo "== summary ($seconds s a target)"
printf '%s\n' "${summary[@]}"
