-- Faults of the stand-in cuFile, set through the tests' module (testbed/,
-- its path in ORVEX_PG_TESTBED): failed reads become ERRORs, also when the
-- library finds the failure on a thread of the CUDA driver, as it checks an
-- asynchronous read.
\getenv testbed ORVEX_PG_TESTBED
CREATE FUNCTION fail_cufile_read(nth int, result bigint) RETURNS void
  AS :'testbed', 'fail_cufile_read' LANGUAGE C STRICT;

CREATE TABLE faults_t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 300) g;
VACUUM (FREEZE) faults_t;
CHECKPOINT;
CREATE FUNCTION try_read(transport text, blocks bigint[]) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  r record;
BEGIN
  SELECT * INTO r FROM orvex_read_blocks('faults_t', transport, blocks);
  RETURN format('%s direct, %s vfs, %s', r.direct_pages, r.vfs_pages,
    CASE WHEN r.md5 = (SELECT md5(string_agg(get_raw_page('faults_t', b::int), ''::bytea ORDER BY n))
                         FROM unnest(blocks) WITH ORDINALITY AS u(b, n))
         THEN 'same as the server' ELSE 'NOT the same as the server' END);
EXCEPTION WHEN io_error THEN
  RETURN 'ERROR: ' || regexp_replace(SQLERRM, 'base/[0-9]+/[0-9]+', 'base/<db>/<table>');
END $$;
CREATE FUNCTION logged(pattern text) RETURNS bigint LANGUAGE sql AS $$
  SELECT count(*) FROM regexp_matches(pg_read_file('server.log'), pattern, 'g')
$$;

-- A failed synchronous read; a short one goes on where it stopped.
SELECT fail_cufile_read(1, -5);
SELECT try_read('cufile', '{0,1}');
SELECT fail_cufile_read(1, 4096);
SELECT try_read('cufile', '{0,1}');

-- The first request of an asynchronous read fails, or comes back short: the
-- library finds out on the driver's thread.  (Not caught here, so that the
-- ERRORs reach the log.)
SELECT fail_cufile_read(1, -1);
SELECT direct_pages FROM orvex_read_blocks('faults_t', 'cufile_async', '{0,1}');
SELECT fail_cufile_read(1, 100);
SELECT direct_pages FROM orvex_read_blocks('faults_t', 'cufile_async', '{0,1}');
SELECT try_read('cufile_async', '{0,1}');

-- What the driver's thread reported reached the server's log once, as the
-- ERROR (an I/O error), in its place.
SELECT logged('ERROR:  58030: orvex: failed on cuFileReadAsync: I/O Error\n([^\n]*\n){0,3}[^\n]*LOCATION:  __read_file_async_iov_callback, gpudirect:[0-9]+') AS io_error,
       logged('ERROR:  58030: orvex: cuFileReadAsync read bytes mismatch! \(100 of 16384\)\n([^\n]*\n){0,3}[^\n]*LOCATION:  __read_file_async_iov_callback, gpudirect:[0-9]+') AS mismatch,
       logged('failed on cuFileReadAsync: I/O Error') + logged('read bytes mismatch! \(100 of 16384\)') AS lines;

DROP FUNCTION logged(text);
DROP FUNCTION try_read(text, bigint[]);
DROP FUNCTION fail_cufile_read(int, bigint);
DROP TABLE faults_t;
