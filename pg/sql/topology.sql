-- The first call of a session builds the topology of the sample machine,
-- with a manual configuration: nvme2 is given GPU 4, and the directory of
-- the databases' files GPUs 6 and 7 (and GPU 9, which does not exist: it is
-- left out, with a warning that names the data directory's path, hidden here).
SET client_min_messages = error;
CREATE TEMP TABLE topo AS
  SELECT orvex_topology(format('nvme2=gpu4, %s/base=gpu6:gpu7:gpu9',
                               current_setting('data_directory'))) AS j;
RESET client_min_messages;

SELECT g->>'dindex' AS dindex, g->>'name' AS name, g->>'pcie' AS pcie
  FROM topo, jsonb_array_elements(j->'gpus') g;
SELECT d->>'type' AS type, d->>'name' AS name, d->>'pcie' AS pcie,
       d->>'distance' AS distance, d->>'optimal_gpus' AS optimal,
       d->>'numa_gpus' AS numa
  FROM topo, jsonb_array_elements(j->'disk') d;
SELECT replace(v->>'dir', current_setting('data_directory'), '$PGDATA') AS dir,
       v->>'optimal_gpus' AS optimal
  FROM topo, jsonb_array_elements(j->'vfs') v;

-- Later calls answer with the same model; another configuration is ignored,
-- and the extension says so.
SELECT orvex_topology() = j AS same FROM topo;
SELECT orvex_topology('nvme0=none') = j AS same FROM topo;

-- A table's file lies below the configured directory: the directory's GPUs
-- (those that exist) under "optimal" and "numa", every GPU under "system".
CREATE TABLE topo_t (id int);
SELECT coalesce(policy, '(default)') AS policy, orvex_table_gpus('topo_t', policy) AS gpus
  FROM unnest(ARRAY[NULL, 'optimal', 'numa', 'system']) policy;
SELECT orvex_table_gpus('topo_t', 'closest');

-- Beside it, the data directory is on nvme0n1: its controller's sets.
SELECT coalesce(policy, '(default)') AS policy,
       orvex_path_gpus(current_setting('data_directory') || '/global', policy) AS gpus
  FROM unnest(ARRAY[NULL, 'optimal', 'numa', 'system']) policy;
SELECT orvex_path_gpus(current_setting('data_directory') || '/global', 'closest');
DROP TABLE topo_t;
