/*
 * transports.c - the cuFile driver and the kernel NVMe driver, opened on
 * first use in a backend and closed when it exits, and the cuFile driver's
 * properties as jsonb.
 */
#include "postgres.h"

#include "fmgr.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"

#include "orvex_pg.h"

PG_FUNCTION_INFO_V1(orvex_cufile_properties);

static bool cufile_open;
static bool nvme_vorna_open;
static bool close_registered;

/*
 * The kernel driver keeps every mapping of GPU memory until it is closed, so
 * a backend maps one buffer, once, and its nvme_vorna reads go there.
 */
static orvex_devptr_t nvme_vorna_devptr;
static size_t nvme_vorna_bytes;
static uint64 nvme_vorna_handle;

/* Reads are over when a backend exits: nothing is in flight any more. */
static void
close_transports(int code, Datum arg)
{
	if (cufile_open)
		LIBRARY_CALL(cufile__driver_close_v2());
	if (nvme_vorna_open)
		LIBRARY_CALL(nvme_vorna__driver_close());
	cufile_open = nvme_vorna_open = false;
	/* Closing the driver dropped the mapping. */
	if (nvme_vorna_bytes > 0)
		orvex_pg_gpu_free(nvme_vorna_devptr);
	nvme_vorna_bytes = 0;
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
	if (LIBRARY_CALL(cufile__driver_open_v2()) != 0)
		orvex_pg_raise_library_error("cufile__driver_open_v2");
	cufile_open = true;
}

void
orvex_pg_open_nvme_vorna(void)
{
	if (nvme_vorna_open)
		return;
	register_close();
	if (LIBRARY_CALL(nvme_vorna__driver_open()) != 0)
		orvex_pg_raise_library_error("nvme_vorna__driver_open");
	nvme_vorna_open = true;
}

/*
 * The backend's mapped buffer for nvme_vorna reads, of at least bytes (the
 * reads' pieces are of one bounded size, so it is taken once).  A larger
 * request takes a new buffer: the driver is closed and opened again, which
 * is the one way to drop the old mapping.
 */
void
orvex_pg_nvme_vorna_buffer(size_t bytes, orvex_devptr_t *devptr, uint64 *iomap_handle)
{
	orvex_devptr_t fresh;
	uint64		handle;

	if (nvme_vorna_bytes < bytes)
	{
		if (nvme_vorna_bytes > 0)
		{
			HOLD_INTERRUPTS();
			LIBRARY_CALL(nvme_vorna__driver_close());
			nvme_vorna_open = false;
			orvex_pg_gpu_free(nvme_vorna_devptr);
			nvme_vorna_bytes = 0;
			RESUME_INTERRUPTS();
		}
		orvex_pg_open_nvme_vorna();
		fresh = orvex_pg_gpu_alloc(bytes);
		if (LIBRARY_CALL(nvme_vorna__map_gpu_memory(fresh, bytes, &handle)) != 0)
		{
			orvex_pg_gpu_free(fresh);
			orvex_pg_raise_library_error("nvme_vorna__map_gpu_memory");
		}
		nvme_vorna_devptr = fresh;
		nvme_vorna_bytes = bytes;
		nvme_vorna_handle = handle;
	}
	*devptr = nvme_vorna_devptr;
	*iomap_handle = nvme_vorna_handle;
}

Datum
orvex_cufile_properties(PG_FUNCTION_ARGS)
{
	char		small[1024];
	char	   *text = small;
	int			len;

	orvex_pg_open_cufile();
	len = LIBRARY_CALL(cufile__get_property_v2(small, sizeof(small)));
	if (len < 0)
		orvex_pg_raise_library_error("cufile__get_property_v2");
	if ((size_t) len >= sizeof(small))
	{
		/* The first answer was cut; it told the length of the whole text. */
		text = palloc(len + 1);
		if (LIBRARY_CALL(cufile__get_property_v2(text, len + 1)) < 0)
			orvex_pg_raise_library_error("cufile__get_property_v2");
	}
	return DirectFunctionCall1(jsonb_in, CStringGetDatum(text));
}
