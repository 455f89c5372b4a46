#!/usr/bin/env bash
# How many content words of a song's spoken line a speech recogniser hears, in
# the voice alone and in the mix: a stand-in for a listener. Renders the bars
# of the line twice (the voice's channel soloed, then everything), gives each
# to pocketsphinx (US English; Debian packages pocketsphinx, pocketsphinx-en-us,
# and sox to bring the audio to 16 kHz mono) and counts the line's content
# words (its words without the, is, you, and, ...) found in what it heard.
# Also prints how far the voice stands above the music (the mix with the
# voice's channel muted) in the speech band, 300 Hz to 4 kHz, in RMS over the
# range.
#   bench/speech_words.sh [EXEMUSIC [SONG.exms [RENDER OPTIONS...]]]
#   e.g. bench/speech_words.sh build-release/tools/exemusic song/quenvale.exms --speech flite:awb
# SOLO (the voice's channel, 8), FROM and TO (bar:53, bar:61) and LABEL (the
# Speech node whose text is the line, words) suit Quenvale. The range starts
# where the line does: after seconds of digital silence the recogniser adapts
# badly and misses most of the line (3 of 15 words against 12).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exemusic=${1:-$root/build-release/tools/exemusic}
song=${2:-$root/song/quenvale.exms}
shift $(($# > 2 ? 2 : $#))
solo=${SOLO:-8}
from=${FROM:-bar:53}
to=${TO:-bar:61}
label=${LABEL:-words}
for tool in sox pocketsphinx_continuous; do
  command -v $tool >/dev/null || { echo "speech_words.sh needs $tool" >&2; exit 2; }
done

# The line: the text attached to the label, its markup and punctuation removed.
line=$(grep -E "^attach $label " "$song" | head -1 | sed -E 's/^attach [^ ]+ "//; s/"$//; s/\\"/"/g; s/<[^>]*>//g')
[[ -n $line ]] || { echo "no 'attach $label' in $song" >&2; exit 2; }
stop=" a an the is are was be to of in on at by for and or but you your i me my we it its that this with from as "
words=()
for w in $(tr 'A-Z' 'a-z' <<<"$line" | tr -c 'a-z\n' ' '); do
  [[ $stop == *" $w "* ]] || words+=("$w")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "FOUND/TOTAL (PERCENT %)  heard: TEXT" for a rendering.
measure() {
  sox -q -D "$1" -r 16000 -c 1 -b 16 "$work/16k.wav"  # -D: no dither, the same words every run
  local heard found=0 w
  heard=" $(pocketsphinx_continuous -infile "$work/16k.wav" -logfn /dev/null 2>/dev/null | tr '\n' ' ') "
  local remaining=$heard
  for w in "${words[@]}"; do
    if [[ $remaining == *" $w "* ]]; then
      found=$((found + 1))
      remaining=${remaining/ $w / }
    fi
  done
  echo "$found/${#words[@]} ($((100 * found / ${#words[@]})) %)  heard:${heard% }"
}

echo "line: $line"
echo "content words (${#words[@]}): ${words[*]}"
"$exemusic" render "$song" --solo "$solo" --from "$from" --to "$to" -o "$work/voice.wav" "$@" \
  >/dev/null
echo "voice alone: $(measure "$work/voice.wav")"
"$exemusic" render "$song" --from "$from" --to "$to" -o "$work/mix.wav" "$@" >/dev/null
echo "mix:         $(measure "$work/mix.wav")"
"$exemusic" render "$song" --mute "$solo" --from "$from" --to "$to" -o "$work/music.wav" "$@" \
  >/dev/null
band() { sox -q "$1" -n remix 1,2 sinc 300-4000 stats 2>&1 | awk '/RMS lev dB/ {print $4}'; }
voice_db=$(band "$work/voice.wav")
music_db=$(band "$work/music.wav")
echo "speech band: voice $voice_db dB, music $music_db dB, voice above music by" \
  "$(awk -v v="$voice_db" -v m="$music_db" 'BEGIN {printf "%.1f dB", v - m}')"
