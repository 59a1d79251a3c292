-- orvex.verbosity decides which reports the library makes; they reach the
-- server's log: state changes as LOG, per-call detail as DEBUG1.
CREATE TABLE verbosity_t AS SELECT g AS id FROM generate_series(1, 100) g;
CHECKPOINT;
CREATE FUNCTION logged(pattern text) RETURNS bigint LANGUAGE sql AS $$
  SELECT count(*) FROM regexp_matches(pg_read_file('server.log'), pattern, 'g')
$$;
SET log_min_messages = debug1;
CREATE TEMP TABLE before AS
  SELECT logged('DEBUG:  00000: orvex: vfs-fallback: READ from ''base/[0-9]+/[0-9]+'' to 0x[0-9a-f]+ \(sz=8192\)') AS debug,
         logged('LOG:  00000: orvex: cufile: device memory 0x[0-9a-f]+-0x[0-9a-f]+ was registered') AS info;

-- At 0 neither kind is made.
SET orvex.verbosity = 0;
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'vfs', '{0}');
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'cufile', '{0}');
SELECT logged('DEBUG:  00000: orvex: vfs-fallback: READ') - debug AS debug,
       logged('LOG:  00000: orvex: cufile: device memory 0x[0-9a-f]+-0x[0-9a-f]+ was registered') - info AS info
  FROM before;

-- At 1 the state changes, at 2 also the detail of each read.
SET orvex.verbosity = 1;
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'vfs', '{0}');
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'cufile', '{0}');
SET orvex.verbosity = 2;
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'vfs', '{0}');
-- Back to the default of this server, 1.
RESET orvex.verbosity;
SELECT direct_pages, vfs_pages FROM orvex_read_blocks('verbosity_t', 'vfs', '{0}');
SELECT logged('DEBUG:  00000: orvex: vfs-fallback: READ from ''base/[0-9]+/[0-9]+'' to 0x[0-9a-f]+ \(sz=8192\)') - debug AS debug,
       logged('LOG:  00000: orvex: cufile: device memory 0x[0-9a-f]+-0x[0-9a-f]+ was registered') - info AS info
  FROM before;
SHOW orvex.verbosity;

-- Out of range, and not a number.
SET orvex.verbosity = 3;
SET orvex.verbosity = 'loud';
RESET log_min_messages;
DROP FUNCTION logged(text);
DROP TABLE verbosity_t;
