#!/usr/bin/env bash
# Fails when a file of the repository still holds the markers a merge leaves
# around a conflict it could not resolve (a line starting with seven '<', or
# seven '>' followed by a space).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if found=$(git grep -n -I -E '^(<{7}|>{7}) ' -- . 2>/dev/null); then
  echo "$found" | sed 's/^/merge conflict marker: /'
  exit 1
fi
