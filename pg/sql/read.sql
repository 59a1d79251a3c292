-- Blocks of a real table, read into GPU memory through each transport,
-- compared with the same blocks as the server itself reads them.
CREATE TABLE read_t AS
  SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 3000) g;
-- On disk as in the server's buffers: hint bits set, everything written.
VACUUM (FREEZE) read_t;
CHECKPOINT;
SELECT pg_relation_size('read_t') / current_setting('block_size')::int AS blocks;

-- Blocks 3 to 5 make one chunk of the request; 0, 24 and 1 one each.
CREATE FUNCTION server_md5(blocks bigint[]) RETURNS text LANGUAGE sql AS $$
  SELECT md5(string_agg(get_raw_page('read_t', b::int), ''::bytea ORDER BY n))
    FROM unnest(blocks) WITH ORDINALITY AS u(b, n)
$$;
SELECT transport, r.direct_pages, r.vfs_pages,
       r.md5 = server_md5('{3,4,5,0,24,1}') AS same_as_server
  FROM unnest(ARRAY['vfs', 'cufile', 'cufile_async', 'nvme_vorna']) transport,
       orvex_read_blocks('read_t', transport, '{3,4,5,0,24,1}') r;

-- Every block of the table, in order.
SELECT transport, r.direct_pages, r.vfs_pages,
       r.md5 = server_md5(ARRAY(SELECT generate_series(0, 24)::bigint)) AS same_as_server
  FROM unnest(ARRAY['vfs', 'cufile', 'cufile_async', 'nvme_vorna']) transport,
       orvex_read_blocks('read_t', transport, ARRAY(SELECT generate_series(0, 24)::bigint)) r;

-- The comparison tells blocks apart: the same two blocks in the other order.
SELECT md5 = server_md5('{0,1}') AS same_as_server
  FROM orvex_read_blocks('read_t', 'vfs', '{1,0}');

-- The command-line tool's spelling of the asynchronous transport.
SELECT direct_pages, vfs_pages, md5 = server_md5('{0,1}') AS same_as_server
  FROM orvex_read_blocks('read_t', 'cufile-async', '{0,1}');

-- Nothing to read; a block past the end.
SELECT * FROM orvex_read_blocks('read_t', 'cufile', '{}');
SELECT * FROM orvex_read_blocks('read_t', 'cufile', '{25}');
DROP FUNCTION server_md5(bigint[]);
DROP TABLE read_t;
