/*
 * topology.c - the GPU-affinity model of the library: its report as jsonb
 * and the GPU sets of paths and tables under an assignment policy.
 */
#include "postgres.h"

#include "access/relation.h"
#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/memutils.h"

#include "orvex_pg.h"

PG_FUNCTION_INFO_V1(orvex_topology);
PG_FUNCTION_INFO_V1(orvex_path_gpus);
PG_FUNCTION_INFO_V1(orvex_table_gpus);

/* The manual configuration the model was built with (NULL: none). */
static char *built_config;
static bool built;
/* orvex.manual_config when the model was built, then the last value this
 * session said it ignores. */
static char *seen_setting;

/* orvex.manual_config, NULL when empty. */
static const char *
configured(void)
{
	if (orvex_pg_manual_config == NULL || orvex_pg_manual_config[0] == '\0')
		return NULL;
	return orvex_pg_manual_config;
}

static void
remember_setting(const char *setting)
{
	if (seen_setting != NULL)
		pfree(seen_setting);
	seen_setting = setting ? MemoryContextStrdup(TopMemoryContext, setting) : NULL;
}

static bool
same_config(const char *a, const char *b)
{
	return a == NULL ? b == NULL : b != NULL && strcmp(a, b) == 0;
}

/*
 * The library builds its model once per process; a later configuration
 * would be ignored without a word, so say so: a configuration passed to
 * orvex_topology(), or a new value of orvex.manual_config (once per value).
 */
static void
tell_ignored(const char *config)
{
	const char *setting = configured();

	if (config != NULL && !same_config(config, built_config))
		ereport(NOTICE,
				errmsg("manual configuration ignored: the GPU topology of this session is already built"));
	else if (config == NULL && !same_config(setting, seen_setting))
	{
		ereport(NOTICE,
				errmsg("orvex.manual_config changed: this session keeps the GPU topology it built"),
				errhint("New sessions follow the setting."));
		remember_setting(setting);
	}
}

/*
 * The topology report; the first call builds the model, with the given
 * configuration or else orvex.manual_config.
 */
static char *
topology_report(const char *config)
{
	char	   *report;
	char	   *copy;

	if (built)
		tell_ignored(config);
	else if (config == NULL)
		config = configured();
	report = LIBRARY_CALL(orvex_init_optimal_gpus(config));
	if (report == NULL)
		orvex_pg_raise_library_error("orvex_init_optimal_gpus");
	if (!built)
	{
		built_config = config ? MemoryContextStrdup(TopMemoryContext, config) : NULL;
		remember_setting(configured());
		built = true;
	}
	copy = pstrdup(report);
	free(report);
	return copy;
}

void
orvex_pg_ensure_topology(void)
{
	if (!built)
		pfree(topology_report(NULL));
	else
		tell_ignored(NULL);
}

Datum
orvex_topology(PG_FUNCTION_ARGS)
{
	char	   *config = PG_ARGISNULL(0) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(0));

	return DirectFunctionCall1(jsonb_in, CStringGetDatum(topology_report(config)));
}

static int64
gpus_of(const char *path, FunctionCallInfo fcinfo)
{
	char	   *policy = PG_ARGISNULL(1) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(1));
	int64		gpus;

	orvex_pg_ensure_topology();
	gpus = LIBRARY_CALL(orvex_get_optimal_gpus_v2(path, policy));
	if (gpus < 0)
		orvex_pg_raise_library_error("orvex_get_optimal_gpus_v2");
	return gpus;
}

Datum
orvex_path_gpus(PG_FUNCTION_ARGS)
{
	/* No path, no GPU set; a NULL policy is the default one. */
	if (PG_ARGISNULL(0))
		PG_RETURN_NULL();
	PG_RETURN_INT64(gpus_of(text_to_cstring(PG_GETARG_TEXT_PP(0)), fcinfo));
}

/* The set of the table's first data file, which every table has. */
Datum
orvex_table_gpus(PG_FUNCTION_ARGS)
{
	Relation	rel;
	char	   *path;

	if (PG_ARGISNULL(0))
		PG_RETURN_NULL();
	rel = orvex_pg_open_relation(PG_GETARG_OID(0), false);
	path = orvex_pg_segment_path(rel, 0);

	relation_close(rel, AccessShareLock);
	PG_RETURN_INT64(gpus_of(path, fcinfo));
}
