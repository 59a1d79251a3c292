// The names of the library's CUDA driver declarations
// (gpudirect/cuda_driver_api.h), renamed to ours_... until
// ours_cuda_names_end.h, so that they can stand beside another declaration
// of the same names.  No include guard: a file may rename them more than once.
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
