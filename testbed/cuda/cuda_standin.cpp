// Placeholder stand-in CUDA driver (to be replaced by the full stand-in).
#include <cstddef>
#include <cstring>
extern "C" {
typedef int CUresult;
typedef unsigned long long CUdeviceptr;
typedef struct CUstream_st *CUstream;
typedef void (*CUhostFn)(void *);
// Device addresses here are plain host addresses, so the copy is a direct memcpy.
CUresult cuMemcpyHtoD_v2_ptds(CUdeviceptr dst, const void *src, size_t n) { memcpy((void *) dst, src, n); return 0; }
// The host function runs at once on the caller's thread, so synchronizing has nothing to wait for.
CUresult cuLaunchHostFunc_ptsz(CUstream, CUhostFn fn, void *p) { fn(p); return 0; }
CUresult cuStreamSynchronize_ptsz(CUstream) { return 0; }
// Only code 0 gets a name; any other code returns 1 and leaves *p unset.
CUresult cuGetErrorName(CUresult e, const char **p) { if (e == 0) { *p = "CUDA_SUCCESS"; return 0; } return 1; }
}
