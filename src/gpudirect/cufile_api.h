// Our declarations of the cuFile types and calls the library uses,
// binary-compatible with libcufile.so.0 (a needed library of the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "gpudirect/cuda_driver_api.h"

extern "C" {

// A cuFile status: the cuFile status code in the low 32 bits and the CUDA
// driver result in the high 32 bits, returned together in one register.
typedef struct CUfileError
{
	int err;        // cuFile status code, 0 = success
	CUresult cu_err; // meaningful only when err is CU_FILE_CUDA_DRIVER_ERROR
} CUfileError_t;
static_assert(sizeof(CUfileError_t) == 8, "cuFile status is two 32-bit halves");

constexpr int CU_FILE_SUCCESS = 0;
constexpr int CU_FILE_CUDA_DRIVER_ERROR = 5011;
constexpr int CU_FILE_NO_MEMORY = 5043; // "cufile no memory error - retry later"

typedef void *CUfileHandle_t;

constexpr int CU_FILE_HANDLE_TYPE_OPAQUE_FD = 1;

typedef struct CUfileDescr
{
	int type; // CU_FILE_HANDLE_TYPE_OPAQUE_FD
	union
	{
		int fd;
		void *handle;
	} handle;
	const void *fs_ops; // no file-system operations table
} CUfileDescr_t;
static_assert(sizeof(CUfileDescr_t) == 24, "handle descriptor layout");

typedef struct CUfileDrvProps
{
	struct
	{
		unsigned int major_version;
		unsigned int minor_version;
		size_t poll_thresh_size;
		size_t max_direct_io_size; // KiB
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
static_assert(sizeof(CUfileDrvProps_t) == 56, "twelve property fields in order");

constexpr unsigned int CU_FILE_PARALLEL_IO_SUPPORTED = 1u << 3;

// Stream registration flag: every request's size, file offset and buffer
// offset on the stream are multiples of 4 KiB.
constexpr unsigned int CU_FILE_STREAM_PAGE_ALIGNED_INPUTS = 8;
constexpr uint64_t CU_FILE_STREAM_ALIGNMENT = 4096;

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
ssize_t cuFileRead(CUfileHandle_t fh, void *buf_base, size_t size,
                   off_t file_offset, off_t buf_offset);
CUfileError_t cuFileReadAsync(CUfileHandle_t fh, void *buf_base,
                              size_t *size_p, off_t *file_offset_p,
                              off_t *buf_offset_p, ssize_t *bytes_read_p,
                              CUstream stream);

} // extern "C"

// The 64-bit value of a status, as the status texts take it.
inline uint64_t cufile_status_value(CUfileError_t st) noexcept
{
	return static_cast<uint32_t>(st.err) |
	       (static_cast<uint64_t>(static_cast<uint32_t>(st.cu_err)) << 32);
}
