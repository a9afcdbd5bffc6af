#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# format-check.sh SOURCE_DIR: scripts/format with the tree's root
# .clang-format, in a scratch repository: the check passes on a laid-out
# tree, fails on one off-layout line anywhere (naming it), and with a BASE
# looks only at lines changed since then, which the fix mode lays out.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q -b main .
git config user.email test@example.invalid
git config user.name test
mkdir scripts
cp "$src/scripts/format" scripts/
cp "$src/.clang-format" .

fail() { echo "FAIL: $*" >&2; exit 1; }

# Laid out as the dialect wants it.
cat >laid-out.c <<'C'
static const char *
message (int code)
{
  if (code > 0)
    return "failed";
  return NULL;
}
C
cp laid-out.c other.c
git add -A && git commit -q -m start
scripts/format --check >out 2>&1 || { cat out; fail "a laid-out tree does not pass"; }

# One line off anywhere in the tree, committed: the whole-tree check finds it.
sed -i 's/^  return NULL;/  return   NULL;/' other.c
git commit -q -am off-layout
if scripts/format --check >out 2>&1; then fail "an off-layout line passes"; fi
grep -q '^--- a/other.c' out || { cat out; fail "the check does not name the file"; }
grep -q '^-  return   NULL;' out || { cat out; fail "the check does not show the line"; }

# With a BASE only the lines changed since then count: the old off-layout
# line in other.c is not looked at, a new one in laid-out.c is.
base=$(git rev-parse HEAD)
scripts/format --check "$base" >out 2>&1 || { cat out; fail "unchanged lines are checked against BASE"; }
sed -i 's/^  if (code > 0)/  if(code > 0)/' laid-out.c
if scripts/format --check "$base" >out 2>&1; then fail "a changed off-layout line passes against BASE"; fi
scripts/format "$base" >/dev/null
grep -q '^  if (code > 0)$' laid-out.c || fail "the fix mode does not lay out the changed line"
grep -q '^  return   NULL;$' other.c || fail "the fix mode touched a line that did not change"
scripts/format --check "$base" >out 2>&1 || { cat out; fail "the laid-out change does not pass"; }
echo "format check: ok"
