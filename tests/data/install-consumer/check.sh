#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a program against it twice: through the
# CMake package and through pkg-config. Arguments: build dir, extra compiler flags.
set -euo pipefail
build=$1
flags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
# The privileged helper goes into the resource folder setuid root.
helper=$(find "$prefix" -path '*/ostrel/writeconfig' -type f | head -n 1)
mode=$(stat -c %a "$helper")
[[ $mode == 4755 ]] || { echo "installed writeconfig ($helper) has mode $mode, not 4755" >&2; exit 1; }
# The analyser's module beside it, where the library opens it.
[[ -f $(dirname "$helper")/ostrel-mecab.so ]] || { echo "no ostrel-mecab.so beside $helper" >&2; exit 1; }
cmake -S "$here" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$prefix/consumer-build/consumer"

libdir=$(find "$prefix" -name ostrel.pc -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH=$libdir c++ $flags "$here/main.cpp" -o "$prefix/consumer-pc" $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs ostrel)
LD_LIBRARY_PATH=$(dirname "$libdir") "$prefix/consumer-pc"
