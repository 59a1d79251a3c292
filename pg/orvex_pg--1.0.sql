-- orvex_pg 1.0: SQL functions over liborvex_extra.
\echo Use "CREATE EXTENSION orvex_pg" to load this file. \quit

CREATE FUNCTION orvex_build_info()
RETURNS text
AS 'MODULE_PATHNAME', 'orvex_build_info'
LANGUAGE C STRICT STABLE;

-- The GPU topology as the library built it for this session; the manual
-- configuration counts only at the first call.
CREATE FUNCTION orvex_topology(manual_config text DEFAULT NULL)
RETURNS jsonb
AS 'MODULE_PATHNAME', 'orvex_topology'
LANGUAGE C VOLATILE;

-- GPU sets as bit masks (bit n: GPU n) under the policy "optimal" (NULL),
-- "numa" or "system".
CREATE FUNCTION orvex_path_gpus(path text, policy text DEFAULT NULL)
RETURNS bigint
AS 'MODULE_PATHNAME', 'orvex_path_gpus'
LANGUAGE C VOLATILE;

CREATE FUNCTION orvex_table_gpus(rel regclass, policy text DEFAULT NULL)
RETURNS bigint
AS 'MODULE_PATHNAME', 'orvex_table_gpus'
LANGUAGE C VOLATILE;

-- Reads the given blocks of a table's data files, as they are on disk, into
-- GPU memory (block i of the array at offset i * block size) through the
-- transport "vfs", "cufile", "cufile_async" or "nvme_vorna".  The page counts
-- are in the library's unit, the system page size.
CREATE FUNCTION orvex_read_blocks(rel regclass, transport text, blocks bigint[],
                                  OUT direct_pages bigint, OUT vfs_pages bigint,
                                  OUT md5 text)
RETURNS record
AS 'MODULE_PATHNAME', 'orvex_read_blocks'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION orvex_cloud_signature()
RETURNS text
AS 'MODULE_PATHNAME', 'orvex_cloud_signature'
LANGUAGE C VOLATILE;

CREATE FUNCTION orvex_cufile_properties()
RETURNS jsonb
AS 'MODULE_PATHNAME', 'orvex_cufile_properties'
LANGUAGE C VOLATILE;

-- Files and devices of the server machine are the superuser's business.
REVOKE ALL ON FUNCTION orvex_path_gpus(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION orvex_table_gpus(regclass, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION orvex_read_blocks(regclass, text, bigint[]) FROM PUBLIC;
REVOKE ALL ON FUNCTION orvex_topology(text) FROM PUBLIC;
-- Opens the cuFile driver in the calling backend.
REVOKE ALL ON FUNCTION orvex_cufile_properties() FROM PUBLIC;
