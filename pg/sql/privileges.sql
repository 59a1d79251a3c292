-- What an ordinary role may do: a table's pages only with the right to
-- SELECT from it, never another session's temporary table; no say over the
-- library's verbosity; the cuFile driver stays closed in its backend; the
-- cloud is probed at start-up only.
CREATE ROLE orvex_reader;
GRANT EXECUTE ON FUNCTION orvex_read_blocks(regclass, text, bigint[]) TO orvex_reader;
CREATE TABLE privileges_t AS SELECT g AS id FROM generate_series(1, 10) g;
CREATE TABLE privileges_hidden AS SELECT g AS id FROM generate_series(1, 10) g;
GRANT SELECT ON privileges_t TO orvex_reader;
CHECKPOINT;

SET ROLE orvex_reader;
SELECT direct_pages + vfs_pages > 0 AS granted_table_read
  FROM orvex_read_blocks('privileges_t', 'vfs', '{0}');
SELECT * FROM orvex_read_blocks('privileges_hidden', 'vfs', '{0}');
SELECT * FROM orvex_read_blocks('pg_authid', 'vfs', '{0}');
SET orvex.verbosity = 2;
SELECT orvex_cufile_properties();
RESET ROLE;

-- Another session's temporary table lives in that session's buffers.
CREATE EXTENSION dblink;
SELECT dblink_connect('other', format('host=%s dbname=%s user=%s',
  current_setting('unix_socket_directories'), current_database(), current_user));
SELECT dblink_exec('other', 'CREATE TEMP TABLE other_temp AS SELECT 1 AS id');
SELECT * FROM orvex_read_blocks(
  (SELECT c.oid FROM pg_class c WHERE c.relname = 'other_temp'), 'vfs', '{0}');
SELECT dblink_disconnect('other');
DROP EXTENSION dblink;
-- This session's own temporary table may be read.
CREATE TEMP TABLE own_temp AS SELECT 1 AS id;
CHECKPOINT;
SELECT direct_pages + vfs_pages > 0 AS own_temp_read FROM orvex_read_blocks('own_temp', 'vfs', '{0}');

-- The signature is what start-up found: calls send no request.
\getenv metadata_log ORVEX_PG_METADATA_LOG
SELECT count(*) AS requests FROM regexp_split_to_table(pg_read_file(:'metadata_log'), '\n') \gset
SELECT count(*) AS signatures FROM generate_series(1, 20), LATERAL orvex_cloud_signature() s
  WHERE s IS NOT NULL;
SELECT count(*) - :requests AS requests_sent
  FROM regexp_split_to_table(pg_read_file(:'metadata_log'), '\n');

-- nvme_vorna maps its GPU memory once per backend.
\getenv testbed ORVEX_PG_TESTBED
CREATE FUNCTION nvme_vorna_calls(request bigint) RETURNS bigint
  AS :'testbed', 'nvme_vorna_calls' LANGUAGE C STRICT;
\c
SELECT nvme_vorna_calls(x'5381'::int) AS maps \gset
SELECT count(*) AS reads FROM generate_series(1, 5),
  LATERAL orvex_read_blocks('privileges_t', 'nvme_vorna', '{0}');
SELECT nvme_vorna_calls(x'5381'::int) - :maps AS maps_made;

DROP FUNCTION nvme_vorna_calls(bigint);
DROP TABLE privileges_t, privileges_hidden;
REVOKE EXECUTE ON FUNCTION orvex_read_blocks(regclass, text, bigint[]) FROM orvex_reader;
DROP ROLE orvex_reader;
