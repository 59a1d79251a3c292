-- A cancel (pg_cancel_backend, statement_timeout) that comes while the
-- library works is served once its call has returned: between the pieces of
-- a read and data files, or at once after the read.  Whatever the transport
-- and the verbosity, a cancelled read gives back its device memory, cuFile
-- registrations, streams and descriptors.  The cancels come from a timer
-- of the tests' module, as pg_cancel_backend() sends them, at random moments
-- of the read.
\getenv testbed ORVEX_PG_TESTBED
CREATE FUNCTION cancel_after(usec bigint) RETURNS void
  AS :'testbed', 'cancel_after' LANGUAGE C STRICT;
CREATE FUNCTION cancel_latency() RETURNS bigint
  AS :'testbed', 'cancel_latency' LANGUAGE C;
CREATE FUNCTION threads_open_to_signals() RETURNS int
  AS :'testbed', 'threads_open_to_signals' LANGUAGE C;
CREATE FUNCTION backend_resources(file text, OUT descriptors int, OUT file_descriptors int,
                                  OUT sockets int, OUT device_bytes bigint, OUT streams int,
                                  OUT registered_buffers int, OUT registered_streams int)
  AS :'testbed', 'backend_resources' LANGUAGE C;

-- More than one piece of 8 MiB.
CREATE TABLE cancel_t AS SELECT g AS id, repeat(md5(g::text), 28) AS v FROM generate_series(1, 9600) g;
CHECKPOINT;
SELECT pg_relation_size('cancel_t') / current_setting('block_size')::int AS blocks \gset
SELECT :blocks * current_setting('block_size')::int > 8 * 1024 * 1024 AS more_than_a_piece;

-- Reads of nblocks blocks (the table's, over and over), each cancelled
-- after a random delay (up to max_usec); the latency is from the cancel to
-- its error.
CREATE FUNCTION cancel_reads(transport text, verbosity int, calls int, max_usec int,
                             nblocks int,
                             OUT cancelled int, OUT completed int, OUT max_latency_usec bigint)
LANGUAGE plpgsql AS $$
DECLARE
  n int := pg_relation_size('cancel_t') / current_setting('block_size')::int;
  blocks bigint[] := (SELECT array_agg(b % n) FROM generate_series(0, nblocks - 1) b);
BEGIN
  PERFORM set_config('orvex.verbosity', verbosity::text, true);
  cancelled := 0; completed := 0; max_latency_usec := 0;
  FOR i IN 1..calls LOOP
    BEGIN
      PERFORM cancel_after((random() * max_usec)::bigint);
      PERFORM orvex_read_blocks('cancel_t', transport, blocks);
      PERFORM cancel_after(-1);
      completed := completed + 1;
    EXCEPTION WHEN query_canceled THEN
      cancelled := cancelled + 1;
      max_latency_usec := greatest(max_latency_usec, cancel_latency());
    END;
  END LOOP;
END $$;

-- Reports at every verbosity reach errfinish(), which serves cancels.
SET log_min_messages = debug1;
-- Once per transport first: nvme_vorna keeps its mapped buffer, cuFile its
-- driver, for the backend's life.
SELECT transport, completed FROM unnest('{vfs,cufile,cufile_async,nvme_vorna}'::text[]) AS transport,
  LATERAL cancel_reads(transport, 0, 1, 100000000, :blocks);
-- The server's own descriptors come and go with the tables it opens: those
-- of the table read are the ones that count.
CREATE UNLOGGED TABLE cancel_held AS
  SELECT 'before' AS taken, file_descriptors, sockets, device_bytes, streams,
         registered_buffers, registered_streams
    FROM backend_resources(pg_relation_filepath('cancel_t'));
CREATE TEMP VIEW before AS
  SELECT file_descriptors, sockets, device_bytes, streams, registered_buffers, registered_streams
    FROM cancel_held WHERE taken = 'before';
CREATE VIEW now_held AS
  SELECT file_descriptors, sockets, device_bytes, streams, registered_buffers, registered_streams
    FROM backend_resources(pg_relation_filepath('cancel_t'));

-- 4,000 calls, about half of them cancelled: four transports, three
-- verbosities, reads of 64 blocks cancelled at any moment (or not at all).
CREATE UNLOGGED TABLE cancel_figures AS
  SELECT transport, verbosity, r.*
    FROM unnest('{vfs,cufile,cufile_async,nvme_vorna}'::text[]) AS transport,
         generate_series(0, 2) AS verbosity,
         LATERAL cancel_reads(transport, verbosity, 334, 3000, 64) AS r;
SELECT sum(cancelled) + sum(completed) AS calls, sum(cancelled) > 100 AS often_cancelled,
       max(max_latency_usec) < 1000000 AS within_a_second
  FROM cancel_figures;
SELECT b.*, a.* FROM before b, now_held a WHERE (b.*) IS DISTINCT FROM (a.*);
INSERT INTO cancel_held SELECT 'after', * FROM now_held;
-- The threads the drivers started in this backend (a stream's, the kernel
-- driver's worker) take none of its signals: a cancel or a timeout handled
-- there would race the backend's own handling of it.
SELECT threads_open_to_signals();

-- A long read (the table thirty times, 240 MiB) stops within a second of
-- its cancel, at every transport.
CREATE UNLOGGED TABLE cancel_latency AS
  SELECT transport, r.*
    FROM unnest('{vfs,cufile,cufile_async,nvme_vorna}'::text[]) AS transport,
         LATERAL cancel_reads(transport, 1, 1, 100000, :blocks * 30) AS r;
SELECT transport, cancelled, max_latency_usec < 1000000 AS within_a_second FROM cancel_latency;

-- statement_timeout, the same way.
SET statement_timeout = '100ms';
SELECT md5 FROM orvex_read_blocks('cancel_t', 'cufile_async',
  (SELECT array_agg(b % :blocks) FROM generate_series(0, :blocks * 30 - 1) b));
SELECT md5 FROM orvex_read_blocks('cancel_t', 'vfs',
  (SELECT array_agg(b % :blocks) FROM generate_series(0, :blocks * 30 - 1) b));
RESET statement_timeout;
SELECT b.*, a.* FROM before b, now_held a WHERE (b.*) IS DISTINCT FROM (a.*);

-- pg_terminate_backend during a read ends the backend with a FATAL error,
-- which does not unwind to the read's clean-up: the read's stream and
-- memory are given back on the way out all the same (their reports, at
-- verbosity 1, follow the FATAL in the log).
CREATE EXTENSION dblink;
SELECT dblink_connect('reader', format('host=%s dbname=%s user=%s',
  current_setting('unix_socket_directories'), current_database(), current_user));
SELECT pid AS reader FROM dblink('reader', 'SELECT pg_backend_pid()') AS t(pid int) \gset
SELECT dblink_send_query('reader', format(
  'SELECT md5 FROM orvex_read_blocks(''cancel_t'', ''cufile_async'', '
  '(SELECT array_agg(b %% %s) FROM generate_series(0, %s) b))', :blocks, :blocks * 30 - 1));
CREATE FUNCTION wait_in_library(reader int) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  FOR i IN 1..1000 LOOP
    PERFORM pg_stat_clear_snapshot();
    EXIT WHEN EXISTS (SELECT FROM pg_stat_activity
                       WHERE pid = reader AND wait_event_type = 'Extension');
    PERFORM pg_sleep(0.005);
  END LOOP;
END $$;
SELECT wait_in_library(:reader);
SELECT pg_terminate_backend(:reader, 10000) AS terminated;
SELECT dblink_disconnect('reader');
DROP FUNCTION wait_in_library(int);
DROP EXTENSION dblink;
SELECT s ~ ('\[' || :reader || '\] LOG:  00000: orvex: cufile: CUDA stream deregistered') AS stream_deregistered,
       s ~ ('\[' || :reader || '\] LOG:  00000: orvex: cufile: device memory at 0x[0-9a-f]+ was unregistered') AS memory_unregistered
  FROM (SELECT substr(l, strpos(l, '[' || :reader || '] FATAL:  57P01: terminating connection')) AS s
          FROM pg_read_file('server.log') l) x;

RESET log_min_messages;
-- cancel_figures, cancel_latency and cancel_held stay for the load test's
-- report.
DROP FUNCTION cancel_reads(text, int, int, int, int);
DROP VIEW now_held;
DROP TABLE cancel_t;
