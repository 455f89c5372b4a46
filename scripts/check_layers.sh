#!/usr/bin/env bash
# Fails when a source file includes a project header its layer may not use.
# The build keeps the folder rules (each library's include path holds only the
# folders it links, see the top CMakeLists.txt); this check also covers what
# one include path cannot tell apart: which engine headers the platform uses,
# and files the player-only program compiles with every folder in reach.
#   scripts/check_layers.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Folder: the project folders its files may include (besides their own).
declare -A allowed=(
  [engine]=""
  [dsp]="engine"
  [sources]="engine dsp"
  [effects]="engine dsp"
  [voices]="engine dsp"
  [kinds]="engine"
  [song_format]="engine sources effects voices dsp song"
  [platform]="engine"
)
# The engine headers the platform may include: the song image and the bank.
platform_engine="engine/sample_bank.h engine/song_file.h engine/stereo.h"

# The song compiler of the build is a program, not the song_format library: it
# reads the song's files itself.
exempt="song_format/exm_songc.cpp:platform/files.h"

status=0
for folder in "${!allowed[@]}"; do
  [[ -d $folder ]] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
    top=${header%%/*}
    [[ $header == */* ]] || continue
    [[ $top == "$folder" ]] && continue
    [[ " $exempt " == *" $file:$header "* ]] && continue
    if [[ " ${allowed[$folder]} " != *" $top "* ]]; then
      echo "$file includes $header: $folder/ may include only ${allowed[$folder]:-its own} headers"
      status=1
    elif [[ $folder == platform && $top == engine && " $platform_engine " != *" $header "* ]]; then
      echo "$file includes $header: platform/ uses only the engine's $platform_engine"
      status=1
    fi
  done < <(grep -H '^#include "' "$folder"/*.cpp "$folder"/*.h 2>/dev/null || true)
done
exit $status
