-- The cuFile driver's properties, as the stand-in cuFile sets them.
SELECT jsonb_pretty(orvex_cufile_properties());

-- A driver that offers parallel I/O (feature bit 3) draws the library's
-- notice when it is opened: a WARNING for the administrator.
\getenv testbed ORVEX_PG_TESTBED
CREATE FUNCTION set_cufile_feature_flags(flags int) RETURNS void
  AS :'testbed', 'set_cufile_feature_flags' LANGUAGE C STRICT;
\c
SELECT set_cufile_feature_flags(4 | 8);
SELECT orvex_cufile_properties() -> 'feature_flags' AS feature_flags;
SELECT count(*) AS warnings_logged
  FROM regexp_matches(pg_read_file('server.log'),
    'WARNING:  01000: orvex: cufile::execution.parallel_io is enabled, but we don''t recommend[^\n]*\n([^\n]*\n){0,3}[^\n]*LOCATION:  cufile__driver_open_v2, gpudirect:[0-9]+', 'g');
DROP FUNCTION set_cufile_feature_flags(int);
