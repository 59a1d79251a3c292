-- The module is preloaded: the library started once, in the postmaster,
-- and its build information line names the platform and the cloud VM.
SELECT regexp_replace(orvex_build_info(), 'githash=[0-9a-f]{40}', 'githash=<revision>') AS build_info;
SELECT orvex_cloud_signature();
SELECT orvex_build_info() LIKE '%,' || orvex_cloud_signature() AS ends_with_signature;

-- The server's log got the line once, at the postmaster's start.
SELECT count(*) AS build_lines_logged
  FROM regexp_matches(pg_read_file('server.log'), 'LOG:  00000: orvex: api_version=', 'g');
SELECT strpos(pg_read_file('server.log'), 'orvex: ' || orvex_build_info()) > 0 AS whole_line_logged;

-- The library's verbosity follows this setting, whose default is what the
-- environment said when the library started: the server was started with
-- ORVEX_EXTRA_EREPORT_LEVEL=1.
SHOW orvex.verbosity;
SELECT boot_val, reset_val FROM pg_settings WHERE name = 'orvex.verbosity';
