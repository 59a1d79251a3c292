#!/usr/bin/env bash
# Runs every test: the plain build (with the allocation-failure walks, also
# under valgrind), the PostgreSQL extension on it, then the same suites under
# the address + undefined sanitizers and the thread sanitizer, a Release
# build with GCC and a clang build (with the module's and header's checks), and each
# fuzz target for a bounded time (ORVEX_FUZZ_SECONDS, default 60).  Warnings
# are errors here.  Installs what it needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ORVEX_BUILD_ROOT:-$top/build}
"$top/scripts/install-deps.sh"
# NVIDIA's cuFile for the plain and address-sanitizer suites: its ABI checks
# and the transports on the real library (fails the run, naming the step,
# when it cannot be had).  Not in the thread-sanitizer suite: cuFile's own
# threads are not instrumented.
cufile_dir=$out/real-cufile

run_suite() {
  local name=$1; shift
  echo "== $name build"
  "$top/scripts/build.sh" "$out/$name" -DORVEX_WERROR=ON "$@"
  echo "== $name tests"
  # Every test runs inside a private network namespace (the cloud probe
  # must never leave the machine's loopback).
  "$top/scripts/netns.sh" ctest --test-dir "$out/$name" --output-on-failure \
    --no-tests=error -j "$(nproc)" ${ORVEX_CTEST_ARGS:-}
}

# A suite that also runs on NVIDIA's cuFile (fetched first) and says how
# many of its tests did.
run_real_cufile_suite() {
  local name=$1; shift
  "$top/scripts/fetch-cufile.sh" "$cufile_dir"
  rm -f "$out/$name/tests/gpudirect/realcufile/summary.txt"
  run_suite "$name" "$@" -DORVEX_REAL_CUFILE_DIR="$cufile_dir"
  cat "$out/$name/tests/gpudirect/realcufile/summary.txt" 2>/dev/null ||
    echo "real cuFile: the suite was skipped on this machine (see real_cufile above)"
}

# The extension in a real PostgreSQL server, on the plain build.
run_pg_suite() {
  echo "== pg build"
  "$top/scripts/build.sh" "$out/plain" -DORVEX_WERROR=ON
  mkdir -p "$out/pg"
  make -s -C "$out/pg" -f "$top/pg/Makefile" ORVEX_BUILD="$out/plain" all install
  mkdir -p "$out/pg/testbed"
  make -s -C "$out/pg/testbed" -f "$top/pg/testbed/Makefile"
  echo "== pg tests"
  "$top/scripts/netns.sh" "$top/pg/run-installcheck.sh" "$out/plain" "$out/pg"
}

# The fuzz targets (clang, libFuzzer, address + undefined sanitizers), each
# from its checked-in seeds, plus the inputs of past findings.
run_fuzz_suite() {
  echo "== fuzz build"
  CC=clang CXX=clang++ cmake -S "$top" -B "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_FUZZ=ON -DORVEX_SANITIZE=address,undefined -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_WERROR=OFF -DORVEX_FUZZ_SECONDS="${ORVEX_FUZZ_SECONDS:-60}" >/dev/null
  cmake --build "$out/fuzz" -j "$(nproc)" --target fuzz_targets
  echo "== fuzz runs"
  "$top/scripts/netns.sh" ctest --test-dir "$out/fuzz" --output-on-failure \
    --no-tests=error -j "$(nproc)"
}

# What a user builds: Release with GCC (-O3 finds warnings the other
# builds do not), and clang; the library, the tool and the header's hosts,
# then the quick checks of the shipped module and its header.
run_compiler_suite() {
  local name=$1 cc=$2 cxx=$3 type=$4
  echo "== $name build ($cc, $type)"
  CC=$cc CXX=$cxx cmake -S "$top" -B "$out/$name" -DCMAKE_BUILD_TYPE="$type" -DORVEX_WERROR=ON >/dev/null
  cmake --build "$out/$name" -j "$(nproc)" --target orvex_extra orvex-extra header_c11 header_cxx \
    header_c11_pedantic header_cxx_pedantic \
    $([[ -e /usr/local/cuda/include/cuda.h ]] && echo header_with_cuda_h)
  echo "== $name checks"
  "$top/scripts/netns.sh" ctest --test-dir "$out/$name" --output-on-failure \
    --no-tests=error -j "$(nproc)" -R '^Build\.'
}

suites=${ORVEX_SUITES:-"plain pg asan tsan release clang fuzz"}
for s in $suites; do
  case $s in
    plain) run_real_cufile_suite plain ;;
    pg) run_pg_suite ;;
    asan) run_real_cufile_suite asan -DORVEX_SANITIZE=address,undefined ;;
    tsan) run_suite tsan -DORVEX_SANITIZE=thread ;;
    release) run_compiler_suite release gcc g++ Release ;;
    clang) run_compiler_suite clang clang clang++ RelWithDebInfo ;;
    fuzz) run_fuzz_suite ;;
    *) echo "unknown suite $s" >&2; exit 2 ;;
  esac
done
echo "all suites passed: $suites"
