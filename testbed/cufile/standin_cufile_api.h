/*
 * standin_cufile_api.h - the cuFile types and entry points that the
 * stand-in cuFile (libcufile.so.0 of the testbed) offers, with their
 * standard names and binary layout.  For tests, tools and the stand-in
 * itself; the library keeps its own declarations.
 */
#ifndef STANDIN_CUFILE_API_H
#define STANDIN_CUFILE_API_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "standin_cuda_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returned by value in one register: the cuFile status code, then the CUDA
 * driver result that goes with status 5011. */
typedef struct CUfileError {
	int err;
	CUresult cu_err;
} CUfileError_t;

typedef void *CUfileHandle_t;

typedef struct CUfileDescr {
	int type; /* 1: a file descriptor */
	union {
		int fd;
		void *handle;
	} handle;
	const void *fs_ops;
} CUfileDescr_t;

typedef struct CUfileDrvProps {
	struct {
		unsigned int major_version;
		unsigned int minor_version;
		size_t poll_thresh_size;   /* KiB */
		size_t max_direct_io_size; /* KiB */
		unsigned int dstatusflags;
		unsigned int dcontrolflags;
	} nvfs;
	unsigned int fflags;
	unsigned int max_device_cache_size;
	unsigned int per_buffer_cache_size;
	unsigned int max_device_pinned_mem_size;
	unsigned int max_batch_io_size;
	unsigned int max_batch_io_timeout_msecs;
} CUfileDrvProps_t;

CUfileError_t cuFileDriverOpen(void);
CUfileError_t cuFileDriverClose_v2(void);
CUfileError_t cuFileDriverGetProperties(CUfileDrvProps_t *props);
CUfileError_t cuFileDriverSetPollMode(bool poll, size_t poll_threshold_size);
CUfileError_t cuFileDriverSetMaxDirectIOSize(size_t max_direct_io_size);
CUfileError_t cuFileDriverSetMaxCacheSize(size_t max_cache_size);
CUfileError_t cuFileDriverSetMaxPinnedMemSize(size_t max_pinned_size);
CUfileError_t cuFileHandleRegister(CUfileHandle_t *fh, CUfileDescr_t *descr);
void cuFileHandleDeregister(CUfileHandle_t fh);
CUfileError_t cuFileBufRegister(const void *buf_base, size_t length, int flags);
CUfileError_t cuFileBufDeregister(const void *buf_base);
CUfileError_t cuFileStreamRegister(CUstream stream, unsigned int flags);
CUfileError_t cuFileStreamDeregister(CUstream stream);
ssize_t cuFileRead(CUfileHandle_t fh, void *buf_base, size_t size, off_t file_offset,
                   off_t buf_offset);
CUfileError_t cuFileReadAsync(CUfileHandle_t fh, void *buf_base, size_t *size_p,
                              off_t *file_offset_p, off_t *buf_offset_p,
                              ssize_t *bytes_read_p, CUstream stream);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_CUFILE_API_H */
