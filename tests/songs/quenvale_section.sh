#!/usr/bin/env bash
# Quenvale's first 56 bars (the sampled drums of theme A, the boom of the
# breakdown and the spoken line from bar 53) must render to the same bytes in
# two builds. Skipped (exit 77) where the sound bank or every speech synthesizer
# is missing.
#   quenvale_section.sh SONG.exms EXEMUSIC_A EXEMUSIC_B
set -euo pipefail
bank=/usr/share/sounds/sf2/TimGM6mb.sf2
if [[ ! -f $bank ]]; then echo "skipped: the sound bank $bank is missing"; exit 77; fi
if ! compgen -G "/usr/lib/*/libflite_cmu_us_slt.so.1" >/dev/null &&
   ! compgen -G "/usr/lib/*/espeak-ng-data/phontab" >/dev/null &&
   ! compgen -G "/usr/share/espeak-ng-data/phontab" >/dev/null; then
  echo "skipped: no speech synthesizer (Flite or espeak-ng's data) is installed"; exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if ! message=$("$2" compile "$1" -o "$probe/song.exm" 2>&1); then
  if [[ $message == *"not built into the engine yet"* ]]; then
    echo "skipped: this engine cannot play the song yet: $message"; exit 77
  fi
  echo "$message"; exit 1
fi
# The end of bar 56: 224 beats at 138 beats per minute.
"$(dirname "$0")/same_render.sh" "$1" "$2" "$3" 4294957
