#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR CONSUMER_SRC TESTBED_DIR SANITIZERS CMAKE
# Installs BUILD_DIR into a temporary prefix, then builds and runs the
# consumer in C and C++ twice: with find_package(orvex_extra) and with
# pkg-config.  The stand-in CUDA driver and cuFile stand in for the ones a
# GPU host has.
set -euo pipefail
build=$1 src=$2 testbed=$3 sanitize=$4 cmake=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

flags=(-Wall -Wextra -Werror)
[[ -n $sanitize ]] && flags+=(-fsanitize="$sanitize")
platform=(-L"$testbed/cuda" -lcuda -Wl,-rpath-link,"$testbed/cufile")
export LD_LIBRARY_PATH=$prefix/lib:$testbed/cuda:$testbed/cufile
# The consumers use the library's reports, not its checks of the loader.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0

echo "== CMake package"
"$cmake" -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_CXX_FLAGS="${flags[*]}" \
  -DPLATFORM_LIBS="${platform[*]}" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cxx"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a pc <<<"$(pkg-config --cflags --libs orvex_extra)"
cc -std=c11 "${flags[@]}" "$src/consumer.c" -o "$work/pc_c" "${pc[@]}" "${platform[@]}"
c++ -std=c++17 "${flags[@]}" "$src/consumer.cpp" -o "$work/pc_cxx" "${pc[@]}" "${platform[@]}"
"$work/pc_c"
"$work/pc_cxx"

echo "== licence"
grep -qx 'License: PostgreSQL' "$prefix/lib/pkgconfig/orvex_extra.pc"
cmp "$prefix/share/doc/orvex_extra/LICENSE" "$(dirname "$0")/../../LICENSE"
test -s "$prefix/share/doc/orvex_extra/NOTICE"
