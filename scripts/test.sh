#!/usr/bin/env bash
# Runs every test: the plain build, the PostgreSQL extension on it, then the
# same suites under the address + undefined sanitizers and the thread
# sanitizer.  Installs what it needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ORVEX_BUILD_ROOT:-$top/build}
"$top/scripts/install-deps.sh"

run_suite() {
  local name=$1; shift
  echo "== $name build"
  "$top/scripts/build.sh" "$out/$name" "$@"
  echo "== $name tests"
  # Every test runs inside a private network namespace (the cloud probe
  # must never leave the machine's loopback).
  "$top/scripts/netns.sh" ctest --test-dir "$out/$name" --output-on-failure \
    --no-tests=error -j "$(nproc)" ${ORVEX_CTEST_ARGS:-}
}

# The extension in a real PostgreSQL server, on the plain build.
run_pg_suite() {
  echo "== pg build"
  "$top/scripts/build.sh" "$out/plain"
  mkdir -p "$out/pg"
  make -s -C "$out/pg" -f "$top/pg/Makefile" ORVEX_BUILD="$out/plain" all install
  mkdir -p "$out/pg/testbed"
  make -s -C "$out/pg/testbed" -f "$top/pg/testbed/Makefile"
  echo "== pg tests"
  "$top/scripts/netns.sh" "$top/pg/run-installcheck.sh" "$out/plain" "$out/pg"
}

suites=${ORVEX_SUITES:-"plain pg asan tsan"}
for s in $suites; do
  case $s in
    plain) run_suite plain ;;
    pg) run_pg_suite ;;
    asan) run_suite asan -DORVEX_SANITIZE=address,undefined ;;
    tsan) run_suite tsan -DORVEX_SANITIZE=thread ;;
    *) echo "unknown suite $s" >&2; exit 2 ;;
  esac
done
echo "all suites passed: $suites"
