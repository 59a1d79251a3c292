/*
 * orvex_pg_testbed.c - SQL access to the stand-in platform's controls for
 * the regression tests of orvex_pg.  Not part of the extension: the tests
 * load it by absolute path, and it finds the controls in the stand-ins the
 * server has loaded (on the real platform it refuses).
 */
#include "postgres.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <signal.h>

#include "access/htup_details.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/timeout.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(fail_cufile_read);
PG_FUNCTION_INFO_V1(set_cufile_feature_flags);
PG_FUNCTION_INFO_V1(backend_resources);
PG_FUNCTION_INFO_V1(nvme_vorna_calls);
PG_FUNCTION_INFO_V1(cancel_after);
PG_FUNCTION_INFO_V1(cancel_latency);
PG_FUNCTION_INFO_V1(threads_open_to_signals);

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

/*
 * What this backend holds now: its open descriptors (sockets and those of
 * files whose path ends in the argument among them),
 * the stand-in driver's device memory and streams, and cuFile's registered
 * buffers and streams.  A call that gave everything back leaves these as
 * they were before it.
 */
Datum
backend_resources(PG_FUNCTION_ARGS)
{
	size_t		(*device_bytes) (void) = control("orvex_testbed_cuda_bytes_allocated");
	int			(*streams) (void) = control("orvex_testbed_cuda_streams");
	int			(*buffers) (void) = control("orvex_testbed_cufile_registered_buffers");
	int			(*registered_streams) (void) = control("orvex_testbed_cufile_registered_streams");
	const char *suffix = PG_ARGISNULL(0) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(0));
	size_t		suffix_len = suffix ? strlen(suffix) : 0;
	int			descriptors = 0;
	int			file_descriptors = 0;
	int			sockets = 0;
	DIR		   *dir;
	struct dirent *entry;
	TupleDesc	tupdesc;
	Datum		values[7];
	bool		nulls[7] = {false};

	dir = opendir("/proc/self/fd");
	if (dir == NULL)
		ereport(ERROR, errcode_for_file_access(), errmsg("could not open /proc/self/fd: %m"));
	while ((entry = readdir(dir)) != NULL)
	{
		char		link[64];
		char		target[MAXPGPATH];
		ssize_t		len;

		if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
			continue;
		descriptors++;
		snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
		len = readlink(link, target, sizeof(target) - 1);
		if (len <= 0)
			continue;
		target[len] = '\0';
		if (strncmp(target, "socket:", 7) == 0)
			sockets++;
		if (suffix != NULL && (size_t) len >= suffix_len &&
			strcmp(target + len - suffix_len, suffix) == 0)
			file_descriptors++;
	}
	closedir(dir);

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	values[0] = Int32GetDatum(descriptors);
	values[1] = Int32GetDatum(file_descriptors);
	values[2] = Int32GetDatum(sockets);
	values[3] = Int64GetDatum((int64) device_bytes());
	values[4] = Int32GetDatum(streams());
	values[5] = Int32GetDatum(buffers());
	values[6] = Int32GetDatum(registered_streams());
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc), values, nulls)));
}

/* How often the stand-in kernel driver got the request (an ioctl number). */
Datum
nvme_vorna_calls(PG_FUNCTION_ARGS)
{
	long		(*calls) (unsigned long) = control("orvex_testbed_nvme_vorna_calls");

	PG_RETURN_INT64(calls((unsigned long) PG_GETARG_INT64(0)));
}

/*
 * A cancel of this backend at a chosen moment, as pg_cancel_backend() sends
 * it (SIGINT), from a timer: cancel_after(usec) arms it, cancel_after(-1)
 * disarms it and serves a cancel that came already.
 */
static TimeoutId cancel_timeout = MAX_TIMEOUTS;
static volatile TimestampTz cancel_sent;

static void
send_cancel(void)
{
	cancel_sent = GetCurrentTimestamp();
	kill(MyProcPid, SIGINT);
}

Datum
cancel_after(PG_FUNCTION_ARGS)
{
	int64		usec = PG_GETARG_INT64(0);

	if (cancel_timeout == MAX_TIMEOUTS)
		cancel_timeout = RegisterTimeout(USER_TIMEOUT, send_cancel);
	if (usec < 0)
	{
		disable_timeout(cancel_timeout, false);
		CHECK_FOR_INTERRUPTS();
		PG_RETURN_VOID();
	}
	cancel_sent = 0;
	enable_timeout_at(cancel_timeout, GetCurrentTimestamp() + usec);
	PG_RETURN_VOID();
}

/* Microseconds since the last cancel was sent; NULL if none was. */
Datum
cancel_latency(PG_FUNCTION_ARGS)
{
	if (cancel_sent == 0)
		PG_RETURN_NULL();
	PG_RETURN_INT64(GetCurrentTimestamp() - cancel_sent);
}

/*
 * The threads of this backend, other than its own, that could take one of
 * the signals the server handles (a cancel, a timeout, a latch's wake-up):
 * those whose mask does not block them all.  Foreign code's threads (the
 * CUDA driver's, the kernel driver's) must not.
 */
Datum
threads_open_to_signals(PG_FUNCTION_ARGS)
{
	static const int server_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM,
	SIGUSR1, SIGUSR2, SIGURG};
	uint64		wanted = 0;
	int			open_threads = 0;
	DIR		   *dir;
	struct dirent *entry;

	for (int i = 0; i < lengthof(server_signals); i++)
		wanted |= UINT64CONST(1) << (server_signals[i] - 1);
	dir = opendir("/proc/self/task");
	if (dir == NULL)
		ereport(ERROR, errcode_for_file_access(), errmsg("could not open /proc/self/task: %m"));
	while ((entry = readdir(dir)) != NULL)
	{
		char		path[64];
		char		line[256];
		FILE	   *status;
		unsigned long long blocked = 0;
		bool		found = false;

		if (entry->d_name[0] == '.' || atoi(entry->d_name) == MyProcPid)
			continue;
		snprintf(path, sizeof(path), "/proc/self/task/%s/status", entry->d_name);
		status = fopen(path, "r");
		if (status == NULL)
			continue;			/* the thread has ended meanwhile */
		while (fgets(line, sizeof(line), status) != NULL)
			if (sscanf(line, "SigBlk: %llx", &blocked) == 1)
			{
				found = true;
				break;
			}
		fclose(status);
		if (found && (blocked & wanted) != wanted)
			open_threads++;
	}
	closedir(dir);
	PG_RETURN_INT32(open_threads);
}
