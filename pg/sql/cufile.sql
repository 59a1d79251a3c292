-- The cuFile driver's properties, as the stand-in cuFile sets them.
SELECT jsonb_pretty(orvex_cufile_properties());
