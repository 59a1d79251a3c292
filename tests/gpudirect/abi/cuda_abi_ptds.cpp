// The per-thread-stream entry points of the library's own CUDA declarations
// and of the stand-in CUDA driver against the CUDA toolkit's cuda.h, which
// declares them under CUDA_API_PER_THREAD_DEFAULT_STREAM.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM 1
#include <cuda.h>

#include "abi_match.h"

#include "standin_cuda_renamed.h"

#undef CUresult
#define CUresult ours_CUresult
#undef CUdeviceptr
#define CUdeviceptr ours_CUdeviceptr
#undef CUstream
#define CUstream ours_CUstream
#undef CUhostFn
#define CUhostFn ours_CUhostFn
#undef CUDA_SUCCESS
#define CUDA_SUCCESS ours_CUDA_SUCCESS
#undef cuMemcpyHtoD_v2_ptds
#define cuMemcpyHtoD_v2_ptds ours_cuMemcpyHtoD_v2_ptds
#undef cuLaunchHostFunc_ptsz
#define cuLaunchHostFunc_ptsz ours_cuLaunchHostFunc_ptsz
#undef cuStreamSynchronize_ptsz
#define cuStreamSynchronize_ptsz ours_cuStreamSynchronize_ptsz
#undef cuGetErrorName
#define cuGetErrorName ours_cuGetErrorName
#include "gpudirect/cuda_driver_api.h"
#undef CUresult
#undef CUdeviceptr
#undef CUstream
#undef CUhostFn
#undef CUDA_SUCCESS
#undef cuMemcpyHtoD_v2_ptds
#undef cuLaunchHostFunc_ptsz
#undef cuStreamSynchronize_ptsz
#undef cuGetErrorName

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
