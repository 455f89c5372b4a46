#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from its clang-format form
# (.clang-format at the top). Fix with: clang-format -i FILE...
set -euo pipefail
clang_format=${1:-clang-format}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
if ! out=$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "$out" | grep -o '^[^:]*:[0-9]*:[0-9]*: error' | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /'
  echo "fix with: clang-format -i FILE..."
  exit 1
fi
