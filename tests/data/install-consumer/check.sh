#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary prefix and builds a program against it twice: through the
# CMake package and through pkg-config; the library finds its resource folder in that prefix. Then
# the installed ostrelctl writes through the installed helper on an embedded machine, with no
# variable saying where the helper is. Arguments: build dir, extra compiler flags.
set -euo pipefail
build=$1
flags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# Nothing may say where the resources are: the installed files find them from their own place.
unset OSTREL_RESOURCE_DIR OSTREL_ROOT
cmake --install "$build" --prefix "$prefix" >/dev/null
# The privileged helper goes into the resource folder setuid root.
helper=$(find "$prefix" -path '*/ostrel/writeconfig' -type f | head -n 1)
mode=$(stat -c %a "$helper")
[[ $mode == 4755 ]] || { echo "installed writeconfig ($helper) has mode $mode, not 4755" >&2; exit 1; }
# The analyser's module beside it, where the library opens it.
[[ -f $(dirname "$helper")/ostrel-mecab.so ]] || { echo "no ostrel-mecab.so beside $helper" >&2; exit 1; }
# Exactly the public headers are installed, and each compiles alone with only them to include.
includedir=$prefix/include
installed=$(cd "$includedir/ostrel" && find . -name '*.h' | sed 's|^\./||' | sort)
listed=$(sort "$build/public-headers.txt")
[[ $installed == "$listed" ]] || { echo "installed headers differ from the public list:" >&2; diff <(echo "$listed") <(echo "$installed") >&2; exit 1; }
for header in $installed; do
  printf '#include <ostrel/%s>\n' "$header" |
    c++ -std=c++20 $flags -Wall -Wextra -Werror -fsyntax-only -I"$includedir" -x c++ - ||
    { echo "ostrel/$header does not compile alone" >&2; exit 1; }
done
cmake -S "$here" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
resources=$(dirname "$helper")
out=$(LD_LIBRARY_PATH=$prefix/lib "$prefix/consumer-build/consumer")
[[ $out == "ok $resources" ]] || { echo "consumer said '$out', expected 'ok $resources'" >&2; exit 1; }

libdir=$(find "$prefix" -name ostrel.pc -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH=$libdir c++ $flags "$here/main.cpp" -o "$prefix/consumer-pc" $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs ostrel)
out=$(LD_LIBRARY_PATH=$(dirname "$libdir") "$prefix/consumer-pc")
[[ $out == "ok $resources" ]] || { echo "pkg-config consumer said '$out', expected 'ok $resources'" >&2; exit 1; }

# The installed ostrelctl (which links the library statically) finds the installed helper: a write
# through it on an embedded machine. As root no password is asked; otherwise the administrator's.
ctl=$prefix/bin/ostrelctl
machine=$prefix/machine
printf 'consumer pw\n' | "$ctl" machine init "$machine" --admin ann --password-stdin >/dev/null
printf '# services\nTIMESYNC=-YES-\n' >"$machine/etc/ostrel/hostconfig"
printf 'consumer pw\n' | "$ctl" --root "$machine" hostconfig set TIMESYNC -NO- --auth-user ann --password-stdin >/dev/null
grep -qx 'TIMESYNC=-NO-' "$machine/etc/ostrel/hostconfig" || { echo "the write through the installed helper did not land" >&2; exit 1; }

# And it is the installed helper that ran: without it, the message names its place and the reason.
mv "$helper" "$helper.away"
set +e
err=$(printf 'consumer pw\n' | "$ctl" --root "$machine" hostconfig set TIMESYNC -YES- --auth-user ann --password-stdin 2>&1 >/dev/null)
status=$?
set -e
mv "$helper.away" "$helper"
expected="ostrelctl: authentication as ann failed: writeconfig could not be launched from $helper: there is no such file"
[[ $status == 1 && $err == "$expected" ]] || { echo "without the helper: status $status, '$err'" >&2; exit 1; }
