/* A minimal host of the public header: its layout as C and C++ see it, and
 * a call through the C interface. */
#ifdef ORVEX_WITH_CUDA_H
#include <cuda.h>
#endif
#include "orvex_extra.h"

#include <stddef.h>
#include <stdlib.h>

#ifdef __cplusplus
#define ORVEX_STATIC_ASSERT static_assert
#else
#define ORVEX_STATIC_ASSERT _Static_assert
#endif

ORVEX_STATIC_ASSERT(sizeof(IoChunk) == 16, "IoChunk is 16 bytes");
ORVEX_STATIC_ASSERT(offsetof(IoChunk, first_page) == 8, "first_page at 8");
ORVEX_STATIC_ASSERT(offsetof(IoChunk, num_pages) == 12, "num_pages at 12");
ORVEX_STATIC_ASSERT(offsetof(IoVector, __padding) == 4, "__padding at 4");
ORVEX_STATIC_ASSERT(offsetof(IoVector, chunks) == 8, "chunks at 8");
ORVEX_STATIC_ASSERT(sizeof(IoVector) == 8, "IoVector is its 8-byte head");
ORVEX_STATIC_ASSERT(sizeof(orvex_devptr_t) == 8, "device addresses are 64-bit");

#ifdef ORVEX_WITH_CUDA_H
/* The header's device address and stream are the CUDA driver's own types. */
static CUdeviceptr *as_cuda_devptr(orvex_devptr_t *p) { return p; }
static CUstream as_cuda_stream(struct CUstream_st *s) { return s; }
#endif

int main(void)
{
	/* Allocated, as hosts do with a vector of chunks (an object of a type
	 * with a flexible array is an extension to pedantic C++). */
	IoVector *empty = (IoVector *) calloc(1, sizeof(IoVector));
	uint32_t direct = 7, vfs = 7;
	int rc;

#ifdef ORVEX_WITH_CUDA_H
	(void) as_cuda_devptr;
	(void) as_cuda_stream;
#endif
	if (!empty || gpudirect__driver_init_v2() != 0)
		return 1;
	/* An empty request succeeds at once and leaves the counts alone. */
	rc = vfs_fallback__read_file_iov("/nonexistent", 0, 0, NULL, 0, 0, empty, &direct, &vfs);
	free(empty);
	if (rc != 0)
		return 2;
	return direct == 7 && vfs == 7 ? 0 : 3;
}
