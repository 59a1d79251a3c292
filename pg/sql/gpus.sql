-- Without a configuration, a table's GPU sets are those of the NVMe
-- controller that holds the data directory: nvme0 of the sample machine,
-- whose nearest GPUs share its PCIe switch.
CREATE TABLE gpus_t (id int);
SELECT coalesce(policy, '(default)') AS policy, orvex_table_gpus('gpus_t', policy) AS gpus
  FROM unnest(ARRAY[NULL, 'optimal', 'numa', 'system']) policy;
SELECT coalesce(policy, '(default)') AS policy,
       orvex_path_gpus(current_setting('data_directory'), policy) AS directory_gpus,
       orvex_path_gpus(current_setting('data_directory') || '/PG_VERSION', policy) AS file_gpus
  FROM unnest(ARRAY[NULL, 'optimal', 'numa', 'system']) policy;
-- The topology was built on demand, without a configuration.
SELECT orvex_topology() -> 'vfs' AS configured_directories;
DROP TABLE gpus_t;
