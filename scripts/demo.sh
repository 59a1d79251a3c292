#!/usr/bin/env bash
# The demo: builds the library and its stand-in platform, then runs the main
# job on the embedded defaults inside a private network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ORVEX_BUILD_ROOT:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$out/plain" >/dev/null
exec "$top/scripts/netns.sh" "$out/plain/tools/orvex-demo" "$@"
