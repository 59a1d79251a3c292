-- Server-wide settings: orvex.cloud_probe (at the server's start),
-- orvex.manual_config (postgresql.conf; a reload reaches the sessions that
-- build their GPU topology afterwards), orvex.verbosity (superusers).
SELECT name, setting, context FROM pg_settings WHERE name LIKE 'orvex.%' ORDER BY name;

CREATE TABLE settings_t (id int);
-- This session builds its topology before the change: nvme0's GPUs 0 and 1.
SELECT orvex_table_gpus('settings_t') AS gpus_before;

ALTER SYSTEM SET orvex.manual_config = 'nvme0=gpu5';
SELECT pg_reload_conf();
CREATE FUNCTION wait_for_setting(value text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  FOR i IN 1..200 LOOP
    EXIT WHEN current_setting('orvex.manual_config') = value;
    PERFORM pg_sleep(0.05);
  END LOOP;
END $$;
SELECT wait_for_setting('nvme0=gpu5');
SELECT current_setting('orvex.manual_config');
-- This session keeps what it built, and says so once.
SELECT orvex_table_gpus('settings_t') AS gpus_kept;
SELECT orvex_table_gpus('settings_t') AS gpus_kept;
-- A new session follows the setting: GPU 5.
\c
SELECT wait_for_setting('nvme0=gpu5');
SELECT orvex_table_gpus('settings_t') AS gpus_configured;
SELECT orvex_topology() -> 'disk' @> '[{"name": "nvme0", "optimal_gpus": "32"}]' AS in_the_topology;

-- A configuration the library rejects is an error of the sessions that use it.
ALTER SYSTEM SET orvex.manual_config = 'nvme0=GPU1';
SELECT pg_reload_conf();
\c
SELECT wait_for_setting('nvme0=GPU1');
SELECT orvex_table_gpus('settings_t');

ALTER SYSTEM RESET orvex.manual_config;
SELECT pg_reload_conf();
\c
SELECT wait_for_setting('');
SELECT orvex_table_gpus('settings_t') AS gpus_after_reset;
DROP FUNCTION wait_for_setting(text);
DROP TABLE settings_t;
