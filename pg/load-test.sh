#!/usr/bin/env bash
# load-test.sh TESTBED_MODULE: a bounded load on the running test server
# (PGHOST, PGUSER set): 16 pgbench clients read a table through the four
# transports at verbosity 1 while another session cancels reads at random
# (pg_cancel_backend on backends inside a library call).  Every read records
# what its backend holds after it; the test fails if a read left device
# memory, cuFile registrations, streams or descriptors behind, if a client
# lost its session, or if a backend did not end by itself.  Then, with the
# metadata service hanging, cancelled calls of orvex_cloud_signature().
# Prints the figures, and those of the regression test "cancel".
set -euo pipefail
testbed=$1
seconds=${ORVEX_PG_LOAD_SECONDS:-20}
clients=16
db=orvex_load
work=$(mktemp -d /tmp/orvex-load.XXXXXX)
trap 'rm -rf "$work"' EXIT
q() { psql -X -q -v ON_ERROR_STOP=1 -At "$@"; }

q -d postgres -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
q -d "$db" -v testbed="$testbed" <<'SQL'
CREATE EXTENSION orvex_pg;
CREATE FUNCTION backend_resources(file text, OUT descriptors int, OUT file_descriptors int,
                                  OUT sockets int, OUT device_bytes bigint, OUT streams int,
                                  OUT registered_buffers int, OUT registered_streams int)
  AS :'testbed', 'backend_resources' LANGUAGE C;
-- 2.4 MB: reads of a few milliseconds, long enough to be cancelled inside.
CREATE TABLE load_t AS SELECT g AS id, repeat(md5(g::text), 28) AS v FROM generate_series(1, 2400) g;
CHECKPOINT;
CREATE UNLOGGED TABLE load_log (pid int, transport text, cancelled bool, descriptors int,
  file_descriptors int, sockets int, device_bytes bigint, streams int,
  registered_buffers int, registered_streams int);
CREATE FUNCTION load_step(transport text) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  cancelled bool := false;
  blocks bigint[] := (SELECT array_agg(b) FROM
    generate_series(0, pg_relation_size('load_t') / current_setting('block_size')::int - 1) b);
BEGIN
  BEGIN
    PERFORM orvex_read_blocks('load_t', transport, blocks);
    -- The canceller holds this lock from choosing a backend to signalling
    -- it: a cancel is served here at the latest, inside the block.
    PERFORM pg_advisory_xact_lock_shared(4242);
  EXCEPTION WHEN query_canceled THEN
    cancelled := true;
  END;
  BEGIN
    INSERT INTO load_log
      SELECT pg_backend_pid(), transport, cancelled, r.*
        FROM backend_resources(pg_relation_filepath('load_t')) r;
  EXCEPTION WHEN query_canceled THEN
    NULL;
  END;
END $$;
SQL

cat >"$work/step.sql" <<'EOF2'
\set t random(1, 4)
SELECT load_step((ARRAY['vfs', 'cufile', 'cufile_async', 'nvme_vorna'])[:t]);
EOF2

# The canceller: every few milliseconds one backend that is inside a call of
# the library (wait event "Extension").
q -d "$db" -c "
DO \$\$
DECLARE
  stop timestamptz := clock_timestamp() + interval '$seconds seconds';
  target int;
BEGIN
  WHILE clock_timestamp() < stop LOOP
    PERFORM pg_advisory_lock(4242);
    PERFORM pg_stat_clear_snapshot();
    target := (SELECT pid FROM pg_stat_activity
                WHERE datname = current_database() AND wait_event_type = 'Extension'
                  AND pid <> pg_backend_pid()
                ORDER BY random() LIMIT 1);
    IF target IS NOT NULL THEN
      PERFORM pg_cancel_backend(target);
      -- One cancel per read: the next comes once this one was served.
      LOOP
        PERFORM pg_stat_clear_snapshot();
        EXIT WHEN NOT EXISTS (SELECT FROM pg_stat_activity
                               WHERE pid = target AND wait_event_type = 'Extension');
        PERFORM pg_sleep(0.001);
      END LOOP;
    END IF;
    PERFORM pg_advisory_unlock(4242);
    PERFORM pg_sleep(random() * 0.01);
  END LOOP;
END \$\$" >"$work/canceller.out" 2>&1 &
canceller=$!

start=$(date +%s%N)
status=0
timeout $((seconds + 40)) pgbench -n -c "$clients" -j 2 -T "$seconds" -f "$work/step.sql" "$db" \
  >"$work/pgbench.out" 2>&1 || status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
wait "$canceller" || { cat "$work/canceller.out"; exit 1; }

# Every client's backend ends by itself.
gone=
for _ in $(seq 100); do
  if [[ $(q -d postgres -c "SELECT count(*) FROM pg_stat_activity WHERE datname = '$db'") == 0 ]]; then
    gone=yes
    break
  fi
  sleep 0.1
done

echo "== load: $clients clients, ${seconds} s, random cancels (pgbench status $status, $elapsed_ms ms)"
grep -E "number of transactions actually processed|tps = " "$work/pgbench.out" || true
aborted=$(grep -c "aborted in command" "$work/pgbench.out" || true)
echo "clients that lost their session: $aborted"
grep -A2 "aborted in command" "$work/pgbench.out" | head -12 || true
q -d "$db" -F ' | ' -P footer=off <<'SQL'
\pset format aligned
\pset tuples_only off
SELECT transport, count(*) AS reads, count(*) FILTER (WHERE cancelled) AS cancelled
  FROM load_log GROUP BY transport ORDER BY transport;
-- What a backend holds after each read, against its first read: device
-- memory (nvme_vorna's one mapped buffer at most), streams, registrations,
-- descriptors.
SELECT count(DISTINCT pid) AS backends,
       max(device_bytes) AS max_device_bytes_after,
       max(streams) AS max_streams_after,
       max(registered_buffers) AS max_buffers_after,
       max(registered_streams) AS max_reg_streams_after,
       max(file_descriptors) AS max_table_fds_after,
       max(descriptors - first_descriptors) AS max_fd_growth,
       max(sockets - first_sockets) AS max_socket_growth
  FROM (SELECT *, first_value(descriptors) OVER w AS first_descriptors,
               first_value(sockets) OVER w AS first_sockets
          FROM load_log WINDOW w AS (PARTITION BY pid ORDER BY ctid)) l;
SQL
leftovers=$(q -d "$db" -c "
  SELECT count(*) FROM (SELECT *, first_value(descriptors) OVER w AS first_descriptors,
                               first_value(sockets) OVER w AS first_sockets
                          FROM load_log WINDOW w AS (PARTITION BY pid ORDER BY ctid)) l
   WHERE device_bytes NOT IN (0, 8388608) OR streams <> 0 OR registered_buffers <> 0
      OR registered_streams <> 0 OR file_descriptors > 1
      OR descriptors > first_descriptors + 8 OR sockets <> first_sockets")
cancelled=$(q -d "$db" -c "SELECT count(*) FILTER (WHERE cancelled) FROM load_log")

# The metadata service hangs (run-installcheck.sh switched it): the
# signature is start-up's, whatever the time-out and verbosity.
cloud=$(q -d "$db" <<'SQL'
CREATE TEMP TABLE before AS SELECT sockets FROM backend_resources(NULL);
SET statement_timeout = '100ms';
SET orvex.verbosity = 0;
SELECT count(*) FROM generate_series(1, 20), LATERAL orvex_cloud_signature() s WHERE s IS NOT NULL;
SET orvex.verbosity = 1;
SELECT count(*) FROM generate_series(1, 20), LATERAL orvex_cloud_signature() s WHERE s IS NOT NULL;
SET orvex.verbosity = 2;
SELECT count(*) FROM generate_series(1, 20), LATERAL orvex_cloud_signature() s WHERE s IS NOT NULL;
RESET statement_timeout;
SELECT r.sockets - b.sockets FROM before b, backend_resources(NULL) r;
SQL
)
echo "cloud signature with a hanging metadata service: $(echo $cloud | tr ' ' '/') (answers at verbosity 0/1/2, new sockets)"

echo "== 4,008 calls cancelled at random (regression test \"cancel\"), and 240 MiB reads cancelled"
q -d contrib_regression -P footer=off <<'SQL' || true
\pset format aligned
\pset tuples_only off
SELECT transport, sum(cancelled) AS cancelled, sum(completed) AS completed,
       round(max(max_latency_usec) / 1000.0, 2) AS max_latency_ms
  FROM cancel_figures GROUP BY transport ORDER BY transport;
SELECT * FROM cancel_held;
SELECT transport, round(max_latency_usec / 1000.0, 2) AS latency_ms FROM cancel_latency ORDER BY transport;
SQL

q -d postgres -c "DROP DATABASE $db"
fail=
[[ $status == 0 ]] || fail+=" pgbench-status=$status"
[[ $gone == yes ]] || fail+=" backends-still-running"
[[ $aborted == 0 ]] || fail+=" clients-aborted=$aborted"
[[ $leftovers == 0 ]] || fail+=" reads-left-resources=$leftovers"
((cancelled > 100)) || fail+=" too-few-cancels=$cancelled"
[[ $(echo $cloud) == "20 20 20 0" ]] || fail+=" cloud=$(echo $cloud)"
if [[ -n $fail ]]; then
  echo "load test FAILED:$fail"
  exit 1
fi
echo "load test passed"
