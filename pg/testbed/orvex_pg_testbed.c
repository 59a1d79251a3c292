/*
 * orvex_pg_testbed.c - SQL access to the stand-in platform's controls for
 * the regression tests of orvex_pg.  Not part of the extension: the tests
 * load it by absolute path, and it finds the controls in the stand-ins the
 * server has loaded (on the real platform it refuses).
 */
#include "postgres.h"

#include <dlfcn.h>

#include "fmgr.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(fail_cufile_read);
PG_FUNCTION_INFO_V1(set_cufile_feature_flags);

/* The layout of cuFile's driver properties record. */
typedef struct CUfileDrvProps
{
	struct
	{
		unsigned int major_version;
		unsigned int minor_version;
		size_t		poll_thresh_size;
		size_t		max_direct_io_size;
		unsigned int dstatusflags;
		unsigned int dcontrolflags;
	}			nvfs;
	unsigned int fflags;
	unsigned int max_device_cache_size;
	unsigned int per_buffer_cache_size;
	unsigned int max_device_pinned_mem_size;
	unsigned int max_batch_io_size;
	unsigned int max_batch_io_timeout_msecs;
} CUfileDrvProps;

static void *
control(const char *name)
{
	void	   *fn = dlsym(RTLD_DEFAULT, name);

	if (fn == NULL)
		ereport(ERROR,
				errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				errmsg("%s is not loaded: the server does not run on the stand-in platform", name));
	return fn;
}

/* The nth next cuFile read reports result instead of its byte count. */
Datum
fail_cufile_read(PG_FUNCTION_ARGS)
{
	void		(*set_result) (int, int64_t) = control("orvex_testbed_cufile_read_result");

	set_result(PG_GETARG_INT32(0), PG_GETARG_INT64(1));
	PG_RETURN_VOID();
}

/* The feature flags the stand-in cuFile's driver reports from now on. */
Datum
set_cufile_feature_flags(PG_FUNCTION_ARGS)
{
	void		(*get) (CUfileDrvProps *) = control("orvex_testbed_cufile_get_properties");
	void		(*set) (const CUfileDrvProps *) = control("orvex_testbed_cufile_set_properties");
	CUfileDrvProps props;

	get(&props);
	props.fflags = (unsigned int) PG_GETARG_INT32(0);
	set(&props);
	PG_RETURN_VOID();
}
