#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# tests/abi/abi.sh check|update LIBRARY HEADERS_DIR BASELINE
# check: abidiff of the committed BASELINE against LIBRARY, restricted to
# the types of the public headers in HEADERS_DIR; any difference fails,
# added functions included. update: writes BASELINE from LIBRARY.
# Types that callers see only through a pointer are left out (opaque.suppr).
set -euo pipefail
mode=$1 library=$2 headers=$3 baseline=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case $mode in
  update)
    abidw --exported-interfaces-only --headers-dir "$headers" --drop-private-types \
      --suppressions "$here/opaque.suppr" --no-corpus-path --no-comp-dir-path \
      --no-show-locs --type-id-style hash --out-file "$baseline.new" "$library"
    # Source paths relative to the tree, so the baseline names no checkout.
    sed "s|path='$root/|path='|" "$baseline.new" >"$baseline"
    rm -f "$baseline.new"
    ;;
  check)
    status=0
    abidiff --exported-interfaces-only --headers-dir2 "$headers" --drop-private-types \
      --suppressions "$here/opaque.suppr" "$baseline" "$library" || status=$?
    if ((status != 0)); then
      echo "ABI of $library differs from $baseline (abidiff status $status)." >&2
      echo "If the change is intended, run scripts/update-abi-baseline and commit the baseline with it." >&2
      exit 1
    fi
    echo "ABI of $library matches $baseline"
    ;;
  *)
    echo "usage: $0 check|update LIBRARY HEADERS_DIR BASELINE" >&2
    exit 2
    ;;
esac
