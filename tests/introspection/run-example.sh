#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# run-example.sh VTOKEN DRIVER COMMAND...: runs an example of the docs
# (COMMAND DRIVER) on private virtual slots, inserts and removes a token
# with vtoken, checks what it printed, and ends it with SIGTERM.
set -euo pipefail
vtoken=$1 driver=$2
shift 2
work=$(mktemp -d /tmp/stw-example.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VTOKEN_DIR=$work/vtoken
"$vtoken" init --slots 1 >/dev/null

"$@" "$driver" >"$work/out" 2>"$work/err" &
pid=$!
wait_for() {
  for _ in $(seq 600); do
    grep -qx "$1" "$work/out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: no line \"$1\"; output:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
}
wait_for watching
"$vtoken" insert 0 example-token >/dev/null
wait_for "inserted: example-token"
"$vtoken" remove 0 >/dev/null
wait_for "removed: example-token"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
printf 'watching\ninserted: example-token\nremoved: example-token\n' | cmp -s - "$work/out" \
  || { echo "FAIL: unexpected output:" >&2; cat "$work/out" >&2; exit 1; }
echo "example ok: $*"
