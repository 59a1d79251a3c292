#!/usr/bin/env bash
# run_real_cufile.sh LIBDIR CUDADIR PRELOAD PROGRAM [ARGS...]: runs PROGRAM on
# NVIDIA's libcufile.so.0 from LIBDIR over the stand-in CUDA driver in
# CUDADIR, with the stand-in GPU copy kernel PRELOAD, in a private mount
# namespace that holds what cuFile looks for around a file:
#   - the udev database entry of the data directory's block device (the
#     working directory, or ORVEX_REAL_CUFILE_DATA; cuFile accepts only files
#     on a file system udev has seen), which becomes the program's TMPDIR;
#   - a tmpfs without one, for files cuFile must refuse;
#   - its configuration (parallel I/O threads, which stream reads need).
# The copy kernel is preloaded ahead of an address sanitizer's runtime,
# which is told to accept that.
# Without the means to build that namespace the tests skip (code 77).
set -euo pipefail
libdir=$1 cudadir=$2 preload=$3; shift 3

if [[ ${ORVEX_REAL_CUFILE_INSIDE:-} != 1 ]]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "real cuFile: no private mount namespace here (needs root); skipped"
    exit 77
  fi
  exec unshare -m --propagation private env ORVEX_REAL_CUFILE_INSIDE=1 "$0" "$libdir" "$cudadir" "$preload" "$@"
fi

# The data files live below the working directory (the build tree, on a
# disk), not in a temporary directory that may be a tmpfs.
base=${ORVEX_REAL_CUFILE_DATA:-$PWD}
dev=$(stat -c '%Hd:%Ld' "$base")
if [[ $dev == 0:* ]]; then
  echo "real cuFile: $base is on no block device, which cuFile needs; skipped"
  exit 77
fi
fstype=$(findmnt -n -o FSTYPE -T "$base")
work=$(mktemp -d "$base/real-cufile.XXXXXX")
trap 'umount -l /run 2>/dev/null || true; umount -l "$work/tmpfs" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data"

mount -t tmpfs real-cufile-run /run
mkdir -p /run/udev/data
printf 'E:ID_FS_USAGE=filesystem\nE:ID_FS_TYPE=%s\n' "$fstype" >"/run/udev/data/b$dev"
mkdir -p "$work/tmpfs"
mount -t tmpfs -o size=64m real-cufile-tmpfs "$work/tmpfs"

cat >"$work/cufile.json" <<JSON
{
  "logging": { "level": "${ORVEX_REAL_CUFILE_LOG_LEVEL:-ERROR}" },
  "properties": { "allow_compat_mode": true },
  "execution": { "parallel_io": true, "max_io_threads": 4 }
}
JSON

log=${ORVEX_REAL_CUFILE_LOG:-$work/cufile.log}
# Under the address sanitizer, no leak check for this program: NVIDIA's
# cuFile is not instrumented, now and then leaves a few of its own blocks at
# exit (seen after a refused handle registration), and the leak report cannot
# name its frames.  The library's own leaks are checked by the stand-in
# suites and the allocation-failure walks under valgrind.
set +e
env CUFILE_ENV_PATH_JSON="$work/cufile.json" CUFILE_LOGFILE_PATH="$log" \
  ORVEX_REAL_CUFILE_RUN=1 ORVEX_REAL_CUFILE_TMPFS="$work/tmpfs" TMPDIR="$work/data" \
  LD_LIBRARY_PATH="$libdir:$cudadir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0" "$@"
rc=$?
set -e
if [[ $rc != 0 && $rc != 77 && -s $log ]]; then
  echo "--- cuFile's log (last lines) ---"
  tail -n 40 "$log"
fi
exit $rc
