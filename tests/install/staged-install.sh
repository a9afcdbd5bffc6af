#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# staged-install.sh BUILD WORK CC CONSUMER_FLAGS SOURCE_DIR
# 1. Installs BUILD with --prefix WORK/stage (not the configured prefix),
#    builds a C consumer of each library against the stage through
#    pkg-config alone, and runs it; checks that the installed files name the
#    stage and that the watcher, which has this project's libraries built
#    in, needs none of them and no RPATH; sctoken-events' example unit runs
#    the staged program.
# 2. Installs BUILD with DESTDIR=WORK/destdir --prefix /usr, as a
#    distribution does: the files name /usr and the watcher has no RPATH.
set -euo pipefail
build=$1 work=$2 cc=$3 consumer_flags=$4 source=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# has TEXT PATTERN: whether TEXT has a line matching PATTERN (no pipe into
# grep -q, whose early exit would fail the pipeline under pipefail).
has() {
  grep -q -- "$2" <<<"$1"
}

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ $configured != "$stage" ]] || fail "the stage is the configured prefix"

cmake --install "$build" --prefix "$stage" >"$work/install.log"

# Everything through pkg-config, the system's own .pc files beside the stage's.
pcdir=$(dirname "$(find "$stage" -name yx.pc)")
export PKG_CONFIG_PATH=$pcdir
for lib in yx sctoken; do
  [[ $(pkg-config --variable=prefix "$lib") == "$stage" ]] || fail "$lib.pc: prefix is not the stage"
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror $consumer_flags -o "$work/consumer-$lib" "$source/consumer-$lib.c" \
    $(pkg-config --cflags --libs "$lib") -Wl,-rpath,"$(pkg-config --variable=libdir "$lib")"
  "$work/consumer-$lib"
  has "$(ldd "$work/consumer-$lib")" "lib$lib.so.0 => $stage/" || fail "consumer-$lib does not load the staged lib$lib"
done

# The installed files name the stage, not the configured prefix.
watcher=$(find "$stage" -name security-token-watcher -type f)
man8=$(find "$stage" -name security-token-watcher.8)
grep -q "^\.B $watcher\$" "$man8" || fail "the manual page does not name $watcher"
driver=$(find "$stage" -name libvtoken-pkcs11.so)
grep -q "$driver" "$man8" || fail "the manual page does not name the virtual driver $driver"
[[ $("$stage/bin/vtoken" --version | sed -n 's/^driver: //p') == "$driver" ]] \
  || fail "vtoken --version does not name $driver"
module_file=$(find "$stage" -name vtoken.module)
grep -qx "module: $driver" "$module_file" || fail "vtoken.module does not name $driver"
# sctoken-events: its manual page and example unit name the stage; the
# watcher's path alone is compiled in, for the configured prefix.
man1=$(find "$stage" -name sctoken-events.1)
unit=$(find "$stage" -path '*/examples/sctoken-events.service')
[[ -n $man1 && -n $unit ]] || fail "sctoken-events' manual page or example unit is not installed"
grep -qx "ExecStart=$stage/bin/sctoken-events --lock-on-remove" "$unit" \
  || fail "the example unit does not run $stage/bin/sctoken-events --lock-on-remove"
grep -q "$unit" "$man1" || fail "sctoken-events(1) does not name the example unit $unit"
libexecdir=$(sed -n 's/^CMAKE_INSTALL_LIBEXECDIR:PATH=//p' "$build/CMakeCache.txt")
[[ $("$stage/bin/sctoken-events" --version | sed -n 's/^watcher: //p') == "$configured/$libexecdir/security-token-watcher" ]] \
  || fail "sctoken-events --version does not name the watcher of the configured prefix"
# Only the configuration path is compiled in, and may lie below it.
sysconfdir=$(sed -n 's/^STW_SYSCONFDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
! grep -rh "$configured/" "$stage/share" "$pcdir" | grep -v "$sysconfdir/dorvex/" \
  || fail "installed files name the configured prefix $configured"

# libyx and libsctoken are built into the watcher: it loads neither, from
# anywhere, and needs no RPATH to find them.
! has "$(readelf -d "$watcher")" 'R.*PATH' || fail "the staged watcher carries an RPATH"
! has "$(ldd "$watcher")" 'lib\(yx\|sctoken\)\.so' || fail "the staged watcher loads a library of this project"

# The introspection data, where the tree builds it, lets Python use the
# staged libraries.
typelib=$(find "$stage" -name Sctoken-0.1.typelib)
if [[ -n $typelib ]]; then
  [[ -f $(dirname "$typelib")/Yx-0.1.typelib && -n $(find "$stage" -path '*/gir-1.0/Sctoken-0.1.gir') ]] \
    || fail "the introspection data is incomplete"
  python=$(command -v /usr/bin/python3 || command -v python3)
  GI_TYPELIB_PATH=$(dirname "$typelib") LD_LIBRARY_PATH=$(pkg-config --variable=libdir sctoken) "$python" -c '
import gi
gi.require_version("Sctoken", "0.1")
from gi.repository import Sctoken
assert Sctoken.SecurityTokenMonitor.new("/x/driver.so").get_module_path() == "/x/driver.so"
' || fail "Python cannot use the staged typelib"
fi

# The example module file works once put in place, and only then: p11-kit
# lists the virtual token. As root p11-kit reads no user configuration, so
# the file goes into its module directory inside a private mount namespace;
# otherwise into a private home's user configuration.
p11_kit_list() {
  local modules=$1
  if ((EUID == 0)); then
    unshare --mount --propagation private sh -c \
      'mount --bind "$1" /usr/share/p11-kit/modules && exec p11-kit list-modules' sh "$modules"
  else
    mkdir -p "$work/home/.config/pkcs11"
    rm -rf "$work/home/.config/pkcs11/modules"
    cp -r "$modules" "$work/home/.config/pkcs11/modules"
    HOME=$work/home XDG_CONFIG_HOME=$work/home/.config p11-kit list-modules
  fi
}
if command -v p11-kit >/dev/null && [[ -d /usr/share/p11-kit/modules ]]; then
  export VTOKEN_DIR=$work/vtoken
  "$stage/bin/vtoken" init --slots 1 >/dev/null
  "$stage/bin/vtoken" insert 0 "staged token" >/dev/null
  mkdir -p "$work/modules"
  cp /usr/share/p11-kit/modules/* "$work/modules/" 2>/dev/null || true
  ! has "$(p11_kit_list "$work/modules" 2>/dev/null)" "staged token" \
    || fail "the virtual driver is active before its module file is in place"
  cp "$module_file" "$work/modules/"
  has "$(p11_kit_list "$work/modules" 2>/dev/null)" "staged token" \
    || fail "p11-kit does not list the virtual token with the module file in place"
fi

# A distribution's install: DESTDIR with the system prefix.
destdir=$work/destdir
DESTDIR=$destdir cmake --install "$build" --prefix /usr >"$work/install-destdir.log"
watcher=$(find "$destdir" -name security-token-watcher -type f)
! has "$(readelf -d "$watcher")" 'R.*PATH' || fail "the watcher installed into /usr carries an RPATH"
grep -q '^prefix=/usr$' "$(find "$destdir" -name sctoken.pc)" || fail "sctoken.pc under DESTDIR does not name /usr"
grep -qx 'ExecStart=/usr/bin/sctoken-events --lock-on-remove' "$(find "$destdir" -name sctoken-events.service)" \
  || fail "the example unit under DESTDIR does not run /usr/bin/sctoken-events"
! grep -rq "$destdir" "$destdir/usr/share" "$(dirname "$(find "$destdir" -name yx.pc)")" \
  || fail "installed files name the DESTDIR"
echo "staged install: ok"
