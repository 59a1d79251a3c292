#!/usr/bin/env bash
# The demo: builds the library, the tool and the stand-in platform, then
# runs the main job on the embedded defaults inside a private network (and
# mount) namespace, where a stand-in metadata server poses as a cloud VM.
# Unattended: no terminal, no prompts.
#
# ORVEX_DEMO_REAL_CUFILE=1 runs the cuFile steps on NVIDIA's libcufile.so.0
# (Debian's libcufile0, unpacked by scripts/fetch-cufile.sh) over the
# stand-in GPU instead of the stand-in cuFile.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${ORVEX_BUILD_ROOT:-$top/build}
build=$out/plain

if [[ ${ORVEX_DEMO_INSIDE:-} != 1 ]]; then
  echo "orvex_extra demo: installing packages and building (log: $out/demo-build.log)"
  mkdir -p "$out"
  { "$top/scripts/install-deps.sh" && "$top/scripts/build.sh" "$build"; } >"$out/demo-build.log" 2>&1 ||
    { tail -n 30 "$out/demo-build.log"; echo "demo: the build failed" >&2; exit 1; }
  if [[ ${ORVEX_DEMO_REAL_CUFILE:-} == 1 ]]; then
    "$top/scripts/fetch-cufile.sh" "$out/real-cufile" >>"$out/demo-build.log" 2>&1 ||
      { tail -n 30 "$out/demo-build.log"; echo "demo: fetching NVIDIA's cuFile failed" >&2; exit 1; }
  fi
  # A mount namespace of its own too: the demo mounts small file systems
  # that stand for the sample machine's disks.
  exec "$top/scripts/netns.sh" unshare -m --propagation private env ORVEX_DEMO_INSIDE=1 "$0" "$@"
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

# --- the stand-in cloud: an AWS instance-metadata service ---------------------
server_pid=
stop_server() { [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true; }
trap stop_server EXIT
ip addr add 169.254.169.254/32 dev lo
python3 "$top/testbed/metadata/metadata_server.py" --persona aws --log "$work/metadata-requests.log" \
  >"$work/metadata.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/metadata.out" 2>/dev/null && break
  sleep 0.05
done

# --- the sample machine, with three small file systems as its disks ----------
# A file's device number is real, so each disk of the sample machine that
# the demo puts files on gets the number of one tmpfs mounted here.
declare -A disks=([nvme5n1p1]="a partition" [md0]="an md RAID-0 volume" [nvme3n1]="a multipath namespace")
binds=()
for dev in "${!disks[@]}"; do
  mkdir -p "$work/disks/$dev"
  mount -t tmpfs -o size=16m "demo-$dev" "$work/disks/$dev"
  head -c 65536 /dev/urandom >"$work/disks/$dev/table.dat"
  binds+=(--bind "$dev=$(stat -c '%Hd:%Ld' "$work/disks/$dev")")
done
root=$work/machine
# Its DMI data are an AWS instance's, so the cloud probe asks AWS alone.
python3 "$top/testbed/machines/genmachine.py" --machine "$machine" --dmi aws --out "$root" "${binds[@]}" >/dev/null
# The kernel NVMe driver is loaded on that machine.
touch "$root/proc/nvme-vorna"
export ORVEX_EXTRA_FSROOT=$root
mkdir -p "$work/hot"
config="nvme0=gpu0,$work/hot=gpu6:gpu7"

cd "$work"
head -c $((8 << 20)) /dev/urandom >data.bin

# NVIDIA's cuFile accepts files on a file system udev has seen and reads on
# streams with I/O threads: a udev entry for data.bin's disk on a private
# /run, and a configuration of its own.
if [[ ${ORVEX_DEMO_REAL_CUFILE:-} == 1 ]]; then
  mount -t tmpfs demo-run /run
  mkdir -p /run/udev/data
  printf 'E:ID_FS_USAGE=filesystem\nE:ID_FS_TYPE=%s\n' "$(findmnt -n -o FSTYPE -T data.bin)" \
    >"/run/udev/data/b$(stat -c '%Hd:%Ld' data.bin)"
  printf '{ "properties": { "allow_compat_mode": true },\n  "execution": { "parallel_io": true, "max_io_threads": 4 } }\n' \
    >"$work/cufile.json"
  export CUFILE_ENV_PATH_JSON=$work/cufile.json CUFILE_LOGFILE_PATH=$work/cufile.log
  export ORVEX_EXTRA_CUFILE=$out/real-cufile/1.9.1/lib/libcufile.so.0
  echo "cuFile: NVIDIA's libcufile.so.0 1.9.1 over the stand-in GPU"
fi

title "Start-up: build information with the VM signature, and the transports"
step info data.bin

title "Topology of the sample machine '$machine' (manual configuration: $config)"
step topology --format table --config "$config"
step topology --format svg --config "$config" --output "$work/pcie.svg"
[[ -f $work/pcie.svg ]] && echo "picture of the PCIe forest: $work/pcie.svg"

title "GPU sets of files on the machine's disks (policy optimal)"
step gpus --config "$config" hot disks/{nvme5n1p1,md0,nvme3n1}/table.dat

title "Reads into stand-in GPU memory, verified byte for byte"
for transport in vfs cufile cufile_async nvme_vorna; do
  step read --transport "$transport" --pages 0-1023,1536+512 data.bin
done

title "Benchmark: MiB/s of each transport beside an O_DIRECT pread of the same file (median and spread)"
step bench --iterations 3 data.bin
echo
echo "demo finished: files in $work"
