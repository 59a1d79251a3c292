#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR CONSUMER_SRC TESTBED_DIR SANITIZERS CMAKE README
# Installs BUILD_DIR into a temporary prefix, then
# - runs the README's link recipes exactly as written (pkg-config and the
#   find_package snippet) on a host program, and runs what they built;
# - builds the C and C++ consumers through the CMake package and pkg-config;
# - checks that the installed tool knows nothing of the build tree.
# This machine has no GPU: the stand-in CUDA driver and cuFile take the
# place of the host's, through the variables the README documents
# (LD_LIBRARY_PATH at run time and for the linker, LIBRARY_PATH and
# CMAKE_LIBRARY_PATH where no CUDA toolkit stub is installed).
set -euo pipefail
build=$1 src=$2 testbed=$3 sanitize=$4 cmake=$5 readme=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

flags=(-Wall -Wextra -Werror)
[[ -n $sanitize ]] && flags+=(-fsanitize="$sanitize")
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export CMAKE_PREFIX_PATH=$prefix
export LD_LIBRARY_PATH=$prefix/lib:$testbed/cuda:$testbed/cufile
export LIBRARY_PATH=$testbed/cuda
export CMAKE_LIBRARY_PATH=$testbed/cuda:$testbed/cufile
export CFLAGS="${flags[*]}" CXXFLAGS="${flags[*]}"
# The consumers use the library's reports, not its checks of the loader.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0

# The README's lines, word for word (it shows them indented by four).
readme_pc='cc host.c $(pkg-config --cflags --libs orvex_extra)'
readme_cmake=('find_package(orvex_extra 1 CONFIG REQUIRED)'
              'target_link_libraries(my_host PRIVATE orvex_extra::orvex_extra)')
for line in "$readme_pc" "${readme_cmake[@]}"; do
  grep -qxF "    $line" "$readme" || { echo "the README no longer shows: $line" >&2; exit 1; }
done

echo "== README: pkg-config"
mkdir -p "$work/readme-pc/bin"
cp "$src/consumer.c" "$work/readme-pc/host.c"
# The compiler the line calls is this build's (warnings as errors, and the
# sanitizers when the library has them).
printf '#!/bin/sh\nexec /usr/bin/cc %s "$@"\n' "${flags[*]}" >"$work/readme-pc/bin/cc"
chmod +x "$work/readme-pc/bin/cc"
(cd "$work/readme-pc" && PATH=$work/readme-pc/bin:$PATH && eval "$readme_pc" && ./a.out)

echo "== README: find_package"
mkdir -p "$work/readme-cmake"
cp "$src/consumer.c" "$work/readme-cmake/host.c"
{
  echo 'cmake_minimum_required(VERSION 3.20)'
  echo 'project(host C)'
  echo 'add_executable(my_host host.c)'
  printf '%s\n' "${readme_cmake[@]}"
} >"$work/readme-cmake/CMakeLists.txt"
"$cmake" -S "$work/readme-cmake" -B "$work/readme-cmake/build" >/dev/null
"$cmake" --build "$work/readme-cmake/build" >/dev/null
"$work/readme-cmake/build/my_host"

echo "== CMake package, C and C++"
"$cmake" -S "$src" -B "$work/cmake-build" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cxx"

echo "== pkg-config, C++"
read -r -a pc <<<"$(pkg-config --cflags --libs orvex_extra)"
c++ -std=c++17 "${flags[@]}" "$src/consumer.cpp" -o "$work/pc_cxx" "${pc[@]}"
"$work/pc_cxx"

echo "== the installed tool"
tool=$prefix/bin/orvex-extra
for built in "$build/testbed" "$build/src/liborvex_extra"; do
  if grep -qF "$built" "$tool"; then
    echo "the installed tool names $built" >&2; exit 1
  fi
done
[[ ! -e $prefix/bin/orvex-extra.build-tree ]] || { echo "the build tree's note was installed" >&2; exit 1; }
"$tool" --version
clean_env=(env -u LD_LIBRARY_PATH -u ORVEX_TESTBED_DIR -u ORVEX_EXTRA_PLATFORM -u ORVEX_EXTRA_CUDA_DRIVER)
set +e
"${clean_env[@]}" "$tool" --platform standin info >"$work/out" 2>"$work/err"; status=$?
set -e
if [[ $status != 3 ]] || ! grep -q "no stand-in platform here" "$work/err" || [[ -s $work/out ]]; then
  echo "--platform standin: status $status, expected 3 and one line"; cat "$work/err"; exit 1
fi
if /sbin/ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1 '; then
  echo "a CUDA driver is installed: the check without one is skipped"
else
  set +e
  "${clean_env[@]}" "$tool" info >"$work/out" 2>"$work/err"; status=$?
  set -e
  if [[ $status != 3 ]] || ! grep -q "no CUDA driver on this machine" "$work/err" || [[ -s $work/out ]]; then
    echo "no CUDA driver: status $status, expected 3 and one line"; cat "$work/err"; exit 1
  fi
fi
echo "installed tool: real platform only"
echo "== licence"
grep -qx 'License: PostgreSQL' "$prefix/lib/pkgconfig/orvex_extra.pc"
cmp "$prefix/share/doc/orvex_extra/LICENSE" "$(dirname "$0")/../../LICENSE"
test -s "$prefix/share/doc/orvex_extra/NOTICE"
