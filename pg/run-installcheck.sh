#!/usr/bin/env bash
# run-installcheck.sh LIB_BUILD_DIR EXT_BUILD_DIR: runs the extension's
# regression tests against a throwaway PostgreSQL server.  The server runs as
# an unprivileged user on a fresh initdb, with the stand-in CUDA driver,
# cuFile and kernel driver in its environment, a sample machine as its
# platform root and the stand-in metadata server beside it; it is stopped
# whatever happens.  After pg_regress come the load test with random cancels
# (load-test.sh, the metadata service hanging by then) and a restart with
# orvex.cloud_probe off.  Must run inside scripts/netns.sh: the library
# probes the cloud when the server loads it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
extbuild=$(cd "$2" && pwd)
if [[ ${ORVEX_IN_NETNS:-} != 1 ]]; then
  echo "run-installcheck.sh: run me through scripts/netns.sh" >&2
  exit 2
fi

user=${ORVEX_PG_USER:-postgres}
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
fi
bindir=$(pg_config --bindir)
as_user() { runuser -u "$user" -- "$@"; }

tmp=$(mktemp -d /tmp/orvex-pg.XXXXXX)
chmod 755 "$tmp"
pgdata=$tmp/data
socket=$tmp/socket
machine=$tmp/machine
metadata_pid=
cleanup() {
  local rc=$?
  set +e
  if [[ -f $pgdata/postmaster.pid ]]; then
    as_user "$bindir/pg_ctl" -D "$pgdata" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [[ -n $metadata_pid ]]; then
    kill "$metadata_pid" 2>/dev/null || true
    wait "$metadata_pid" 2>/dev/null || true
  fi
  if ((rc != 0)) && [[ -f $pgdata/server.log ]]; then
    echo "== server log (last 60 lines)"
    tail -n 60 "$pgdata/server.log"
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The stand-in metadata service answers as an AWS instance would.
ip -o addr show dev lo | grep -q 169.254.169.254 || ip addr add 169.254.169.254/32 dev lo
coproc METADATA { exec python3 "$top/testbed/metadata/metadata_server.py" --persona aws \
  --log "$tmp/metadata.log"; }
metadata_pid=$METADATA_PID
read -r -t 10 ready <&"${METADATA[0]}"
[[ $ready == ready ]] || { echo "metadata server did not start" >&2; exit 1; }

# The server runs as $user, who may not reach the build trees (a clone below
# /root, say): it loads copies of the libraries, and the tests' module too.
lib=$tmp/lib
mkdir "$lib"
cp -P "$build"/src/liborvex_extra.so* "$build"/testbed/cuda/libcuda.so* \
  "$build"/testbed/cufile/libcufile.so* "$build/testbed/nvme_vorna/libnvme_vorna_standin.so" \
  "$extbuild/testbed/orvex_pg_testbed.so" "$lib/"
chmod -R a+rX "$lib"
cd "$tmp"

mkdir -m 700 "$pgdata" "$socket"
chown "$user" "$pgdata" "$socket"
as_user "$bindir/initdb" -D "$pgdata" -U "$user" -A trust --no-sync --no-instructions >/dev/null

# A sample machine whose NVMe namespace holds the data directory, so that
# the tables' GPU sets are those of that namespace; its DMI data are an AWS
# instance's, like the metadata service beside it.
python3 "$top/testbed/machines/genmachine.py" --machine "${ORVEX_PG_MACHINE:-dual-socket-8gpu}" \
  --dmi aws --out "$machine" --bind "nvme0n1=$(stat -c '%Hd:%Ld' "$pgdata")" >/dev/null
# The kernel driver's control file, which the stand-in driver serves.
mkdir -p "$machine/proc"
touch "$machine/proc/nvme-vorna"

cat >>"$pgdata/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$socket'
shared_preload_libraries = 'orvex_pg'
log_error_verbosity = verbose
fsync = off
# Tables the tests compare on disk and in memory must not change underneath.
autovacuum = off
shared_buffers = 16MB
max_connections = 30
EOF

# pg_ctl start|restart
server() {
  as_user env \
    LD_LIBRARY_PATH="$lib" \
    LD_PRELOAD="$lib/libnvme_vorna_standin.so" \
    ORVEX_EXTRA_FSROOT="$machine" \
    ORVEX_EXTRA_EREPORT_LEVEL=1 \
    "$bindir/pg_ctl" -D "$pgdata" -l "$pgdata/server.log" -w -t 60 -m fast "$1" >/dev/null
}
server start

if ! PGHOST=$socket PGUSER=$user ORVEX_PG_TESTBED=$lib/orvex_pg_testbed \
    ORVEX_PG_METADATA_LOG=$tmp/metadata.log \
    make -s -C "$extbuild" -f "$top/pg/Makefile" ORVEX_BUILD="$build" installcheck; then
  cat "$extbuild/regression.diffs" 2>/dev/null || true
  exit 1
fi

# Then the load test, with a metadata service that hangs: nothing may wait
# for it any more.
kill "$metadata_pid"
wait "$metadata_pid" 2>/dev/null || true
coproc METADATA { exec python3 "$top/testbed/metadata/metadata_server.py" --persona aws --mode hang; }
metadata_pid=$METADATA_PID
read -r -t 10 ready <&"${METADATA[0]}"
[[ $ready == ready ]] || { echo "metadata server did not start" >&2; exit 1; }
PGHOST=$socket PGUSER=$user "$top/pg/load-test.sh" "$lib/orvex_pg_testbed"

# With orvex.cloud_probe off, start-up asks nothing of the (hanging)
# metadata service: the server starts at once, without a signature.
echo "orvex.cloud_probe = off" >>"$pgdata/postgresql.conf"
started=$(date +%s%N)
server restart
echo "restart with orvex.cloud_probe = off: $((($(date +%s%N) - started) / 1000000)) ms"
probe=$(PGHOST=$socket PGUSER=$user psql -X -At -d contrib_regression \
  -c "SELECT orvex_cloud_signature() IS NULL, current_setting('orvex.cloud_probe')")
[[ $probe == "t|off" ]] || { echo "orvex.cloud_probe = off: got '$probe'" >&2; exit 1; }
