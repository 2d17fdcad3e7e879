#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds a tiny consumer against
# it twice: through find_package(MipforgeLib) and through pkg-config.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/MipforgeCL"

libdir=$(dirname "$(find "$prefix" -name 'libMipforgeLib.so' | head -n 1)")
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "-- consumer through find_package"
cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" "$work/cmake.zel"

echo "-- consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/pkgconfig_consumer" "$here/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs MipforgeLib)
"$work/pkgconfig_consumer" "$work/pkgconfig.zel"
cmp "$work/cmake.zel" "$work/pkgconfig.zel"
