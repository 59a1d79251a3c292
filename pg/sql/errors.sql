-- A failed library call is an ERROR with the library's own message; the
-- session, and the server, go on.
SELECT orvex_topology('nvme9=gpu0');
SELECT orvex_topology('nvme0=GPU1');
SELECT 'still running' AS session;

-- A rejected configuration leaves nothing built: the next call builds.
SELECT jsonb_array_length(orvex_topology() -> 'gpus') AS gpus;
SELECT orvex_path_gpus('/no/such/directory/file');
SELECT orvex_path_gpus(current_setting('data_directory'), 'Optimal');

-- The server's log has each error once, as the ERROR: prefixed "orvex: ",
-- with a SQLSTATE that tells its kind and the library's function, source
-- file and line.
SELECT count(*) AS realpath_errors_with_place
  FROM regexp_matches(pg_read_file('server.log'),
    'ERROR:  58P01: orvex: realpath\(3\) could not resolve ''/no/such/directory/file'' : No such file or directory\n[^\n]*CONTEXT:  orvex_extra call orvex_get_optimal_gpus_v2\n[^\n]*LOCATION:  orvex_get_optimal_gpus_v2, pcie:[0-9]+\n',
    'g');
SELECT count(*) AS config_errors_with_place
  FROM regexp_matches(pg_read_file('server.log'),
    'ERROR:  22023: orvex: no such nvme device \[nvme9\]\n[^\n]*CONTEXT:  orvex_extra call orvex_init_optimal_gpus\n[^\n]*LOCATION:  apply_manual_config, pcie:[0-9]+\n',
    'g');
SELECT count(*) AS policy_errors
  FROM regexp_matches(pg_read_file('server.log'),
    'ERROR:  22023: orvex: Bug\? unknown GPUs assignment policy \[Optimal\]\n', 'g');
SELECT count(*) AS lines_of_these_errors
  FROM regexp_matches(pg_read_file('server.log'),
    '(could not resolve ''/no/such/directory/file''|no such nvme device \[nvme9\]|invalid GPU name \[GPU1\])', 'g');

-- Failures found by the extension itself.
SELECT * FROM orvex_read_blocks('pg_class', 'carrier_pigeon', '{0}');
SELECT * FROM orvex_read_blocks('pg_class', 'vfs', '{-1}');
CREATE VIEW errors_v AS SELECT 1 AS one;
SELECT orvex_table_gpus('errors_v');
DROP VIEW errors_v;
