#!/usr/bin/env bash
# Renders a song with two exemusic builds and fails unless the WAV files are
# byte for byte the same, over the first FRAMES frames when given.
#   same_render.sh SONG.exms EXEMUSIC_A EXEMUSIC_B [FRAMES]
set -euo pipefail
song=$1 a=$2 b=$3 frames=${4:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$a" compile "$song" -o "$dir/song.exm"
"$a" render "$dir/song.exm" -o "$dir/a.wav" ${frames:+--frames "$frames"}
"$b" render "$dir/song.exm" -o "$dir/b.wav" ${frames:+--frames "$frames"}
cmp "$dir/a.wav" "$dir/b.wav"
echo "identical: $(stat -c %s "$dir/a.wav") bytes"
