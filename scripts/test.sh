#!/usr/bin/env bash
# Runs every test: the plain build, then the same suites under the address +
# undefined sanitizers and the thread sanitizer.  Installs what it needs.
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

suites=${ORVEX_SUITES:-"plain asan tsan"}
for s in $suites; do
  case $s in
    plain) run_suite plain ;;
    asan) run_suite asan -DORVEX_SANITIZE=address,undefined ;;
    tsan) run_suite tsan -DORVEX_SANITIZE=thread ;;
    *) echo "unknown suite $s" >&2; exit 2 ;;
  esac
done
echo "all suites passed: $suites"
