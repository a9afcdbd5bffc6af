#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# leak-check.sh WATCHER VTOKEN MODULE CAPTURE_LIB SUPPRESSIONS [CYCLES]
#
# The watcher's end-to-end run under valgrind memcheck: starts the test
# variant of the watcher in a directory of its own on the virtual driver,
# inserts and removes a token CYCLES times (default 20), checking every
# letter, ends it with SIGTERM and fails if memcheck finds an error or a
# definitely or indirectly lost block that the suppression file does not
# name. Prints the leak summary.
set -euo pipefail
watcher=$1 vtoken=$2 module=$3 capture=$4 supp=$5 cycles=${6:-20}
command -v valgrind >/dev/null || { echo "leak-check: valgrind is not installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/stw-leak-check-XXXXXX")
pid=
cleanup () {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
export VTOKEN_DIR=$dir/vtoken
"$vtoken" init --slots 1 >/dev/null
printf '[SecurityTokens]\nDriver=%s\n' "$module" > securitytokens.conf
mkfifo out

# Sanitizer and GLib debugging settings of a test environment do not apply.
env -u ASAN_OPTIONS -u LSAN_OPTIONS G_SLICE=always-malloc NSS_DISABLE_UNLOAD=1 \
  STW_SYSLOG_CAPTURE="$dir/syslog.log" LD_PRELOAD="$capture" \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 \
    --suppressions="$supp" --log-file="$dir/memcheck.log" \
    "$watcher" > out 2>"$dir/stderr" &
pid=$!
exec 3< out

fail () {
  echo "leak-check: $*" >&2
  [[ -f $dir/memcheck.log ]] && cat "$dir/memcheck.log" >&2
  [[ -f $dir/syslog.log ]] && cat "$dir/syslog.log" >&2
  exit 1
}

for ((waited = 0; waited < 600; waited++)); do
  grep -q 'security token monitor started' syslog.log 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the watcher ended before its monitor started"
  sleep 0.1
done
((waited < 600)) || fail "the monitor did not start within 60 s"

for ((i = 0; i < cycles; i++)); do
  "$vtoken" insert 0 "leak-$i" >/dev/null
  read -r -n 1 -t 30 -u 3 letter || fail "no letter after insertion $i"
  [[ $letter == I ]] || fail "insertion $i gave '$letter'"
  "$vtoken" remove 0 >/dev/null
  read -r -n 1 -t 30 -u 3 letter || fail "no letter after removal $i"
  [[ $letter == R ]] || fail "removal $i gave '$letter'"
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "the watcher ended with status $status (99: memcheck found errors or leaks)"

echo "leak-check: $cycles cycles, $((2 * cycles)) letters checked, exit status 0"
sed -n 's/^==[0-9]*== //p' memcheck.log | grep -E 'definitely lost|indirectly lost|possibly lost|still reachable|suppressed:|ERROR SUMMARY' | sed 's/^/leak-check: /'
