#!/usr/bin/env bash
# The demo: builds the library, the tool and the stand-in platform, then
# runs the main job on the embedded defaults inside a private network
# namespace, where a stand-in metadata server poses as a cloud VM.
# Unattended: no terminal, no prompts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ORVEX_BUILD_ROOT:-$top/build}
build=$out/plain

if [[ ${ORVEX_DEMO_INSIDE:-} != 1 ]]; then
  echo "orvex_extra demo: installing packages and building (log: $out/demo-build.log)"
  mkdir -p "$out"
  { "$top/scripts/install-deps.sh" && "$top/scripts/build.sh" "$build"; } >"$out/demo-build.log" 2>&1 ||
    { tail -n 30 "$out/demo-build.log"; echo "demo: the build failed" >&2; exit 1; }
  exec "$top/scripts/netns.sh" env ORVEX_DEMO_INSIDE=1 "$0" "$@"
fi

tool=$build/tools/orvex-extra
work=$out/demo
rm -rf "$work" && mkdir -p "$work"
machine=dual-socket-8gpu

# Runs one step of the tool.  A part of the library that is not built yet
# makes the step say so and the demo goes on; any other failure ends it.
step() {
  local err=$work/step.err
  if "$tool" "$@" 2>"$err"; then
    cat "$err" >&2
    return 0
  fi
  if grep -q "that part is not built yet" "$err"; then
    echo "  (not available yet: $(sed -n 's/.*has no \(.*\)() .*/\1/p' "$err" | head -n 1))"
    return 0
  fi
  cat "$err" >&2
  echo "demo: 'orvex-extra $*' failed" >&2
  exit 1
}
title() { printf '\n== %s\n' "$*"; }

# --- the stand-in cloud ------------------------------------------------------
server=$top/testbed/metadata/metadata_server.py
server_pid=
if [[ -f $server ]]; then
  ip addr add 169.254.169.254/32 dev lo
  python3 "$server" --vendor aws >"$work/metadata.log" 2>&1 &
  server_pid=$!
  trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/169.254.169.254/80) 2>/dev/null && break
    sleep 0.1
  done
else
  echo "(stand-in metadata server: not available yet)"
fi

title "Start-up: build information, VM signature, transports"
step info

# --- the sample machine ------------------------------------------------------
title "Topology of the sample machine '$machine'"
root=$work/machine
genmachine=$top/testbed/machines/genmachine.py
if [[ -f $genmachine ]]; then
  python3 "$genmachine" --machine "$machine" --out "$root" >/dev/null
  export ORVEX_EXTRA_FSROOT=$root
  config="nvme0=gpu0:gpu1"
  echo "manual configuration: $config"
  step topology --format table --config "$config"
  step topology --format svg --config "$config" --output "$work/pcie.svg"
  [[ -f $work/pcie.svg ]] && echo "picture of the PCIe forest: $work/pcie.svg"
else
  echo "  (not available yet: sample machines)"
fi

title "Reads into stand-in GPU memory, verified byte for byte"
data=$work/data.bin
head -c $((8 << 20)) /dev/urandom >"$data"
for transport in vfs cufile cufile-async nvme_vorna; do
  step read --transport "$transport" --pages 0-1023,1536+512 "$data"
done

title "Benchmark (MiB/s, beside a plain pread of the same file)"
step bench --iterations 3 "$data"
echo
echo "demo finished: files in $work"
