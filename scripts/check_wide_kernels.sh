#!/usr/bin/env bash
# The kernels built for a wider instruction set define nothing that is not
# theirs: every global symbol names their instruction set's namespace (a
# function in it, or a template over one of its types). An inline function or
# template they shared with the baseline files could otherwise be the copy
# the linker keeps, and run AVX instructions on a processor without them.
#
# Usage: scripts/check_wide_kernels.sh OBJECT...   (the kernels' object files)
set -euo pipefail

status=0
for object in "$@"; do
  # Defined symbols other files could take: global (T, D, B, R, V, W, u).
  while read -r symbol; do
    case "$symbol" in
      *exm::avx2::* | *exm::avx512::*) ;;
      *)
        echo "$object defines $symbol , not of its instruction set's namespace"
        status=1
        ;;
    esac
  done < <(nm -C --defined-only "$object" | awk '$2 ~ /^[TDBRVWu]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }')
done
if ((status == 0)); then
  echo "$# kernel object files define only their own instruction set's symbols"
fi
exit $status
