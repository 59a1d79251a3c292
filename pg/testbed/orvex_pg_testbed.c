/*
 * orvex_pg_testbed.c - SQL access to the stand-in platform's fault controls
 * for the regression tests of orvex_pg.  Not part of the extension: it is
 * loaded by absolute path from the build tree, and finds the controls in
 * the stand-ins the server has loaded (on the real platform it refuses).
 */
#include "postgres.h"

#include <dlfcn.h>

#include "fmgr.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(fail_cufile_read);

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
