-- NULL arguments give NULL (a NULL policy is the default one), never a
-- crash; input repeated in an error is cut; block arrays must be plain lists.
SELECT orvex_path_gpus(NULL) AS no_path, orvex_path_gpus(NULL, 'numa') AS no_path_numa,
       orvex_table_gpus(NULL) AS no_table;
SELECT orvex_path_gpus(current_setting('data_directory'), NULL) =
       orvex_path_gpus(current_setting('data_directory')) AS null_policy_is_default;
SELECT * FROM orvex_read_blocks(NULL, 'vfs', '{0}');
SELECT * FROM orvex_read_blocks('pg_class', NULL, '{0}');
SELECT * FROM orvex_read_blocks('pg_class', 'vfs', NULL);
SELECT * FROM orvex_read_blocks('pg_class', 'vfs', '{0,NULL}');
SELECT orvex_topology(NULL) ? 'gpus' AS topology_without_config;

-- An unknown transport is echoed in its first 64 characters.
SELECT * FROM orvex_read_blocks('pg_class', repeat('x', 10000000), '{0}');
SELECT * FROM orvex_read_blocks('pg_class', repeat('é', 100), '{0}');
-- The library's texts reach the client and the log cut at 2000 bytes
-- (after the prefix "orvex: ").
CREATE FUNCTION error_length(policy text) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  PERFORM orvex_path_gpus(current_setting('data_directory'), policy);
  RETURN NULL;
EXCEPTION WHEN OTHERS THEN
  RETURN octet_length(SQLERRM);
END $$;
SELECT error_length(repeat('y', 100000)) <= 2000 + length('orvex: ') AS policy_echo_bounded;
SELECT strpos(pg_read_file('server.log'), repeat('y', 2001)) = 0 AS log_bounded;
DROP FUNCTION error_length(text);

-- Arrays of other shapes are refused, not flattened.
SELECT * FROM orvex_read_blocks('pg_class', 'vfs', '{{0,1},{1,0}}');
SELECT * FROM orvex_read_blocks('pg_class', 'vfs', '[5:6]={0,1}');
SELECT direct_pages + vfs_pages > 0 AS plain_array_read
  FROM orvex_read_blocks('pg_class', 'vfs', '[1:2]={0,0}');
SELECT direct_pages + vfs_pages AS pages FROM orvex_read_blocks('pg_class', 'vfs', '{}');
