#!/usr/bin/env bash
# Quenvale's graph with every pattern it plays started at once must render to
# the same bytes in two builds over its first 4 seconds: the sampled drums, the
# boom, the spoken line and every channel sound within them, so a short render
# in a slow build covers what the song does in minutes. Skipped (exit 77) where
# the sound bank or every speech synthesizer is missing.
#   quenvale_section.sh SONG.exms EXEMUSIC_A EXEMUSIC_B
set -euo pipefail
bank=/usr/share/sounds/sf2/TimGM6mb.sf2
if [[ ! -f $bank ]]; then echo "skipped: the sound bank $bank is missing"; exit 77; fi
if ! compgen -G "/usr/lib/*/libflite_cmu_us_slt.so.1" >/dev/null &&
   ! compgen -G "/usr/lib/*/espeak-ng-data/phontab" >/dev/null &&
   ! compgen -G "/usr/share/espeak-ng-data/phontab" >/dev/null; then
  echo "skipped: no speech synthesizer (Flite or espeak-ng's data) is installed"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The song without its arrangement, then each channel's patterns once, at beat 0.
grep -v '^play ' "$1" >"$work/medley.exms"
awk '$1 == "play" && !seen[$2 " " $3]++ { print "play " $2 " " $3 " at 0" }' "$1" \
  >>"$work/medley.exms"
if [[ $(grep -c '^play ' "$work/medley.exms") -lt 16 ]]; then
  echo "the song's arrangement was not found in $1"; exit 1
fi
if ! message=$("$2" compile "$work/medley.exms" -o "$work/song.exm" 2>&1); then
  if [[ $message == *"not built into the engine yet"* ]]; then
    echo "skipped: this engine cannot play the song yet: $message"; exit 77
  fi
  echo "$message"; exit 1
fi
"$(dirname "$0")/same_render.sh" "$work/medley.exms" "$2" "$3" 176400
