/*
 * gpu_memory.c - device memory and streams of the CUDA driver's primary
 * context on the first GPU, for the reads the extension makes.
 */
#include "postgres.h"

#include "utils/wait_event.h"

#include "orvex_pg.h"

/*
 * The few CUDA driver calls used here, declared as the driver exports them;
 * the module links the driver (-lcuda) like any CUDA extension.
 */
typedef int CUresult;
typedef int CUdevice;
typedef struct CUctx_st *CUcontext;
typedef struct CUstream_st *CUstream;
typedef void (*CUhostFn) (void *user_data);

#define CUDA_SUCCESS 0
#define CU_STREAM_NON_BLOCKING 0x1

extern CUresult cuInit(unsigned int flags);
extern CUresult cuDeviceGet(CUdevice *device, int ordinal);
extern CUresult cuDevicePrimaryCtxRetain(CUcontext *pctx, CUdevice device);
extern CUresult cuCtxSetCurrent(CUcontext ctx);
extern CUresult cuMemAlloc_v2(orvex_devptr_t *dptr, size_t bytes);
extern CUresult cuMemFree_v2(orvex_devptr_t dptr);
extern CUresult cuMemcpyDtoH_v2(void *dst, orvex_devptr_t src, size_t bytes);
extern CUresult cuStreamCreate(CUstream *stream, unsigned int flags);
extern CUresult cuStreamSynchronize(CUstream stream);
extern CUresult cuStreamDestroy_v2(CUstream stream);
extern CUresult cuLaunchHostFunc(CUstream stream, CUhostFn fn, void *user_data);
extern CUresult cuGetErrorName(CUresult error, const char **name);

static bool context_ready;

/*
 * The driver starts threads of its own, which must not take the server's
 * signals: its calls run with them blocked, like the library's.  Waiting for
 * a stream starts nothing, and stays open to them (a shutdown's among them).
 */
#define DRIVER_CALL(call) \
	({ \
		CUresult	driver_result_; \
		sigset_t	driver_signals_; \
		orvex_pg_block_signals(&driver_signals_); \
		driver_result_ = (call); \
		orvex_pg_restore_signals(&driver_signals_); \
		driver_result_; \
	})

static void
report_failure(int elevel, CUresult rc, const char *call)
{
	const char *name;

	if (cuGetErrorName(rc, &name) != CUDA_SUCCESS)
		name = "unknown CUDA driver error";
	ereport(elevel,
			errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
			errmsg("failed on %s: %s (%d)", call, name, rc));
}

static void
check(CUresult rc, const char *call)
{
	if (rc != CUDA_SUCCESS)
		report_failure(ERROR, rc, call);
}

/* For clean-up, which also runs while an error is being raised. */
static void
warn(CUresult rc, const char *call)
{
	if (rc != CUDA_SUCCESS)
		report_failure(WARNING, rc, call);
}

/* The backend's thread works in the first GPU's primary context. */
static void
use_primary_context(void)
{
	CUdevice	device;
	CUcontext	context;

	if (context_ready)
		return;
	check(DRIVER_CALL(cuInit(0)), "cuInit");
	check(DRIVER_CALL(cuDeviceGet(&device, 0)), "cuDeviceGet");
	check(DRIVER_CALL(cuDevicePrimaryCtxRetain(&context, device)), "cuDevicePrimaryCtxRetain");
	check(DRIVER_CALL(cuCtxSetCurrent(context)), "cuCtxSetCurrent");
	context_ready = true;
}

orvex_devptr_t
orvex_pg_gpu_alloc(size_t bytes)
{
	orvex_devptr_t devptr;

	use_primary_context();
	check(DRIVER_CALL(cuMemAlloc_v2(&devptr, bytes)), "cuMemAlloc");
	return devptr;
}

void
orvex_pg_gpu_free(orvex_devptr_t devptr)
{
	warn(DRIVER_CALL(cuMemFree_v2(devptr)), "cuMemFree");
}

void
orvex_pg_gpu_copy_to_host(void *dest, orvex_devptr_t src, size_t bytes)
{
	check(DRIVER_CALL(cuMemcpyDtoH_v2(dest, src, bytes)), "cuMemcpyDtoH");
}

struct CUstream_st *
orvex_pg_stream_create(void)
{
	CUstream	stream;

	use_primary_context();
	check(DRIVER_CALL(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING)), "cuStreamCreate");
	return stream;
}

/* Waiting for the stream shows as the wait event "Extension". */
void
orvex_pg_stream_synchronize(struct CUstream_st *stream)
{
	CUresult	rc;

	pgstat_report_wait_start(PG_WAIT_EXTENSION);
	rc = cuStreamSynchronize(stream);
	pgstat_report_wait_end();
	check(rc, "cuStreamSynchronize");
}

void
orvex_pg_stream_wait_quietly(struct CUstream_st *stream)
{
	warn(cuStreamSynchronize(stream), "cuStreamSynchronize");
}

void
orvex_pg_stream_destroy(struct CUstream_st *stream)
{
	warn(DRIVER_CALL(cuStreamDestroy_v2(stream)), "cuStreamDestroy");
}

void
orvex_pg_stream_launch(struct CUstream_st *stream, void (*fn) (void *), void *arg)
{
	check(DRIVER_CALL(cuLaunchHostFunc(stream, fn, arg)), "cuLaunchHostFunc");
}
