/*
 * orvex_pg.c - loading of the extension: the library's start-up, its
 * reports and verbosity, and the SQL functions about the build and the VM.
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"

#include "orvex_pg.h"

PG_MODULE_MAGIC;

int			orvex_pg_verbosity = 0;
char	   *orvex_pg_manual_config = NULL;

/* orvex.cloud_probe: whether start-up asks the metadata services. */
static bool cloud_probe = true;

/* The library's build information line, as it answered at start-up. */
static char *build_line;
/* The VM signature that start-up found (the line's tail), NULL off a cloud. */
static const char *vm_signature;

PG_FUNCTION_INFO_V1(orvex_build_info);
PG_FUNCTION_INFO_V1(orvex_cloud_signature);

void		_PG_init(void);

/*
 * The build line ends in ",githash=" and 40 hexadecimal digits, then, when
 * start-up identified the VM, a comma and its signature.
 */
static const char *
signature_of(const char *line)
{
	const char *githash = strstr(line, ",githash=");

	if (githash == NULL || strlen(githash) < 49 || githash[49] != ',')
		return NULL;
	return githash + 50;
}

/*
 * Runs once per process, in the postmaster when the module is preloaded
 * (backends then inherit everything), otherwise in the backend that loads it.
 */
void
_PG_init(void)
{
	const char *server_version = GetConfigOption("server_version_num", false, false);
	char	   *line;

	/* Installed first, so that start-up's own reports reach the log. */
	orvex_pg_report_init();

	/*
	 * Read from postgresql.conf before start-up, which probes the cloud
	 * unless told not to (by this setting or by ORVEX_EXTRA_CLOUD_PROBE=off
	 * in the server's environment).
	 */
	DefineCustomBoolVariable("orvex.cloud_probe",
							 "Asks the cloud's metadata services which VM this is, at start-up.",
							 "Off: no request leaves the server, and the VM signature is NULL.",
							 &cloud_probe,
							 true,
							 PGC_POSTMASTER, 0,
							 NULL, NULL, NULL);
	if (!cloud_probe)
		setenv("ORVEX_EXTRA_CLOUD_PROBE", "off", 1);
	DefineCustomStringVariable("orvex.manual_config",
							   "Assigns GPUs to NVMe devices and directories, over what the PCIe topology says.",
							   "Entries such as \"nvme2=gpu4, /data=gpu6:gpu7\". "
							   "A session's GPU topology follows the value it sees when it first builds it.",
							   &orvex_pg_manual_config,
							   "",
							   PGC_SIGHUP, 0,
							   NULL, NULL, NULL);

	line = LIBRARY_CALL(orvex_extra_module_init((uint32) strtoul(server_version, NULL, 10)));
	if (line == NULL)
		ereport(ERROR,
				errcode(ERRCODE_OUT_OF_MEMORY),
				errmsg("out of memory"),
				errdetail("orvex_extra_module_init() could not return its build information."));
	build_line = MemoryContextStrdup(TopMemoryContext, line);
	free(line);
	/* Start-up succeeded: an error it reported is logged here, once. */
	orvex_pg_forget_library_error();
	vm_signature = signature_of(build_line);
	ereport(LOG, errmsg("orvex: %s", build_line));

	/*
	 * Start-up has set the library's verbosity from ORVEX_EXTRA_EREPORT_LEVEL;
	 * that value becomes the setting's default, then the library follows the
	 * setting.
	 */
	orvex_pg_verbosity = *orvex_extra_ereport_level;
	DefineCustomIntVariable("orvex.verbosity",
							"Sets which reports the orvex_extra library makes.",
							"0 reports errors and notices, 1 also state changes, 2 also per-call detail.",
							&orvex_pg_verbosity,
							orvex_pg_verbosity, 0, 2,
							PGC_SUSET, 0,
							NULL, NULL, NULL);
	MarkGUCPrefixReserved("orvex");
	orvex_extra_register_ereport_level(&orvex_pg_verbosity);
}

Datum
orvex_build_info(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(build_line));
}

/*
 * What start-up found: NULL when the server does not run on a VM of a known
 * cloud.  A call never probes the network (a probe takes seconds where the
 * metadata services do not answer, and any role may call this).
 */
Datum
orvex_cloud_signature(PG_FUNCTION_ARGS)
{
	if (vm_signature == NULL)
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text(vm_signature));
}
