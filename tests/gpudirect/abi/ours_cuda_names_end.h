// Ends the renaming of ours_cuda_names.h.  No include guard.
#undef CUresult
#undef CUdeviceptr
#undef CUstream
#undef CUhostFn
#undef CUDA_SUCCESS
#undef cuMemcpyHtoD_v2_ptds
#undef cuLaunchHostFunc_ptsz
#undef cuStreamSynchronize_ptsz
#undef cuGetErrorName
