// Our declarations of the few CUDA driver types and calls the library uses.
// They are binary-compatible with the CUDA driver's own, so the library
// binds unchanged to the driver that the host process has loaded; the
// symbols stay undefined in the module.  Only the per-thread default stream
// entry points (_ptsz, _ptds) are called.
#pragma once

#include <cstddef>

extern "C" {

typedef int CUresult;                  // 0 = CUDA_SUCCESS
typedef unsigned long long CUdeviceptr;
typedef struct CUstream_st *CUstream;
typedef void (*CUhostFn)(void *user_data);

constexpr CUresult CUDA_SUCCESS = 0;

CUresult cuMemcpyHtoD_v2_ptds(CUdeviceptr dst, const void *src, size_t bytes);
CUresult cuLaunchHostFunc_ptsz(CUstream stream, CUhostFn fn, void *user_data);
CUresult cuStreamSynchronize_ptsz(CUstream stream);
CUresult cuGetErrorName(CUresult error, const char **p_name);

} // extern "C"
