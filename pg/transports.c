/*
 * transports.c - the cuFile driver and the kernel NVMe driver, opened on
 * first use in a backend and closed when it exits, and the cuFile driver's
 * properties as jsonb.
 */
#include "postgres.h"

#include "fmgr.h"
#include "storage/ipc.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"

#include "orvex_pg.h"

PG_FUNCTION_INFO_V1(orvex_cufile_properties);

static bool cufile_open;
static bool nvme_vorna_open;
static bool close_registered;

/* Reads are over when a backend exits: nothing is in flight any more. */
static void
close_transports(int code, Datum arg)
{
	if (cufile_open)
		cufile__driver_close_v2();
	if (nvme_vorna_open)
		nvme_vorna__driver_close();
	cufile_open = nvme_vorna_open = false;
}

static void
register_close(void)
{
	if (!close_registered)
	{
		on_proc_exit(close_transports, (Datum) 0);
		close_registered = true;
	}
}

void
orvex_pg_open_cufile(void)
{
	if (cufile_open)
		return;
	register_close();
	if (cufile__driver_open_v2() != 0)
		orvex_pg_raise_library_error("cufile__driver_open_v2");
	cufile_open = true;
}

void
orvex_pg_open_nvme_vorna(void)
{
	if (nvme_vorna_open)
		return;
	register_close();
	if (nvme_vorna__driver_open() != 0)
		orvex_pg_raise_library_error("nvme_vorna__driver_open");
	nvme_vorna_open = true;
}

Datum
orvex_cufile_properties(PG_FUNCTION_ARGS)
{
	char		small[1024];
	char	   *text = small;
	int			len;

	orvex_pg_open_cufile();
	len = cufile__get_property_v2(small, sizeof(small));
	if (len < 0)
		orvex_pg_raise_library_error("cufile__get_property_v2");
	if ((size_t) len >= sizeof(small))
	{
		/* The first answer was cut; it told the length of the whole text. */
		text = palloc(len + 1);
		if (cufile__get_property_v2(text, len + 1) < 0)
			orvex_pg_raise_library_error("cufile__get_property_v2");
	}
	return DirectFunctionCall1(jsonb_in, CStringGetDatum(text));
}
