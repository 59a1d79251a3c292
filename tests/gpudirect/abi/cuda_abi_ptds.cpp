// The per-thread-stream entry points of the library's own CUDA declarations
// and of the stand-in CUDA driver against the CUDA toolkit's cuda.h, which
// declares them under CUDA_API_PER_THREAD_DEFAULT_STREAM.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM 1
#include <cuda.h>

#include "abi_match.h"

#include "standin_cuda_renamed.h"

#include "ours_cuda_names.h"
#include "gpudirect/cuda_driver_api.h"
#include "ours_cuda_names_end.h"

ABI_SAME_FUNCTION(standin_cuMemcpyHtoD_v2_ptds, cuMemcpyHtoD_v2_ptds);
ABI_SAME_FUNCTION(standin_cuMemcpyDtoH_v2_ptds, cuMemcpyDtoH_v2_ptds);
ABI_SAME_FUNCTION(standin_cuMemsetD8_v2_ptds, cuMemsetD8_v2_ptds);
ABI_SAME_FUNCTION(standin_cuStreamSynchronize_ptsz, cuStreamSynchronize_ptsz);
ABI_SAME_FUNCTION(standin_cuStreamQuery_ptsz, cuStreamQuery_ptsz);
ABI_SAME_FUNCTION(standin_cuLaunchHostFunc_ptsz, cuLaunchHostFunc_ptsz);
ABI_SAME_FUNCTION(ours_cuMemcpyHtoD_v2_ptds, cuMemcpyHtoD_v2_ptds);
ABI_SAME_FUNCTION(ours_cuLaunchHostFunc_ptsz, cuLaunchHostFunc_ptsz);
ABI_SAME_FUNCTION(ours_cuStreamSynchronize_ptsz, cuStreamSynchronize_ptsz);
ABI_SAME_FUNCTION(ours_cuGetErrorName, cuGetErrorName);
static_assert(ours_CUDA_SUCCESS == CUDA_SUCCESS);
