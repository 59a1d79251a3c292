// The stand-in CUDA driver's entry points (testbed/cuda) against the CUDA
// toolkit's cuda.h: every one the stand-in offers under its standard name
// has the toolkit's signature.  The per-thread-stream variants are checked
// in cuda_abi_ptds.cpp, where cuda.h declares them.
#include <cuda.h>

#include "abi_match.h"

#include "standin_cuda_renamed.h"


// Each line is a static_assert that stops the build on a mismatch. The left side is the standin_
// name that standin_cuda_renamed.h gave the entry point of standin_cuda_api.h, and the right side
// is cuda.h's declaration. same_v compares the return type, the parameter count and each parameter
// by the rules of abi_match.h.
ABI_SAME_FUNCTION(standin_cuInit, cuInit);
ABI_SAME_FUNCTION(standin_cuDriverGetVersion, cuDriverGetVersion);
ABI_SAME_FUNCTION(standin_cuDeviceGetCount, cuDeviceGetCount);
ABI_SAME_FUNCTION(standin_cuDeviceGet, cuDeviceGet);
ABI_SAME_FUNCTION(standin_cuDeviceGetName, cuDeviceGetName);
// The attribute parameter is an enum on at least one side, so only its size must match; signedness
// is left out of the comparison.
ABI_SAME_FUNCTION(standin_cuDeviceGetAttribute, cuDeviceGetAttribute);
ABI_SAME_FUNCTION(standin_cuDeviceGetPCIBusId, cuDeviceGetPCIBusId);
// The UUID is passed by pointer, so the pointer rule compares the pointees. As records, they need
// only one size and one alignment; their fields are not checked here.
ABI_SAME_FUNCTION(standin_cuDeviceGetUuid_v2, cuDeviceGetUuid_v2);
ABI_SAME_FUNCTION(standin_cuDeviceCanAccessPeer, cuDeviceCanAccessPeer);
ABI_SAME_FUNCTION(standin_cuDevicePrimaryCtxRetain, cuDevicePrimaryCtxRetain);
ABI_SAME_FUNCTION(standin_cuDevicePrimaryCtxRelease_v2, cuDevicePrimaryCtxRelease_v2);
// The _v2 names are compared directly. cuda.h maps the unversioned names to them with macros, and
// the standin_ side was renamed under the _v2 spelling.
ABI_SAME_FUNCTION(standin_cuCtxDestroy_v2, cuCtxDestroy_v2);
ABI_SAME_FUNCTION(standin_cuCtxSetCurrent, cuCtxSetCurrent);
ABI_SAME_FUNCTION(standin_cuCtxGetCurrent, cuCtxGetCurrent);
ABI_SAME_FUNCTION(standin_cuCtxPushCurrent_v2, cuCtxPushCurrent_v2);
ABI_SAME_FUNCTION(standin_cuCtxPopCurrent_v2, cuCtxPopCurrent_v2);
ABI_SAME_FUNCTION(standin_cuCtxGetDevice, cuCtxGetDevice);
ABI_SAME_FUNCTION(standin_cuCtxGetStreamPriorityRange, cuCtxGetStreamPriorityRange);
ABI_SAME_FUNCTION(standin_cuCtxEnablePeerAccess, cuCtxEnablePeerAccess);
// CUdeviceptr is an integer type on the toolkit side. The standin_ one must therefore be an
// integer or enum of the same size, with the same signedness unless it is an enum.
ABI_SAME_FUNCTION(standin_cuMemAlloc_v2, cuMemAlloc_v2);
ABI_SAME_FUNCTION(standin_cuMemFree_v2, cuMemFree_v2);
ABI_SAME_FUNCTION(standin_cuMemGetAddressRange_v2, cuMemGetAddressRange_v2);
ABI_SAME_FUNCTION(standin_cuPointerGetAttribute, cuPointerGetAttribute);
ABI_SAME_FUNCTION(standin_cuPointerGetAttributes, cuPointerGetAttributes);
ABI_SAME_FUNCTION(standin_cuPointerSetAttribute, cuPointerSetAttribute);
ABI_SAME_FUNCTION(standin_cuMemAllocHost_v2, cuMemAllocHost_v2);
ABI_SAME_FUNCTION(standin_cuMemHostAlloc, cuMemHostAlloc);
ABI_SAME_FUNCTION(standin_cuMemFreeHost, cuMemFreeHost);
ABI_SAME_FUNCTION(standin_cuMemHostRegister_v2, cuMemHostRegister_v2);
ABI_SAME_FUNCTION(standin_cuMemHostUnregister, cuMemHostUnregister);
ABI_SAME_FUNCTION(standin_cuMemHostGetDevicePointer_v2, cuMemHostGetDevicePointer_v2);
ABI_SAME_FUNCTION(standin_cuMemAllocManaged, cuMemAllocManaged);
ABI_SAME_FUNCTION(standin_cuMemGetHandleForAddressRange, cuMemGetHandleForAddressRange);
ABI_SAME_FUNCTION(standin_cuMemcpy, cuMemcpy);
ABI_SAME_FUNCTION(standin_cuMemcpyAsync, cuMemcpyAsync);
ABI_SAME_FUNCTION(standin_cuMemcpyPeer, cuMemcpyPeer);
ABI_SAME_FUNCTION(standin_cuMemcpyPeerAsync, cuMemcpyPeerAsync);
ABI_SAME_FUNCTION(standin_cuMemcpyHtoDAsync_v2, cuMemcpyHtoDAsync_v2);
ABI_SAME_FUNCTION(standin_cuMemcpyDtoHAsync_v2, cuMemcpyDtoHAsync_v2);
ABI_SAME_FUNCTION(standin_cuMemsetD8Async, cuMemsetD8Async);
ABI_SAME_FUNCTION(standin_cuMemcpyHtoD_v2, cuMemcpyHtoD_v2);
ABI_SAME_FUNCTION(standin_cuMemcpyDtoH_v2, cuMemcpyDtoH_v2);
ABI_SAME_FUNCTION(standin_cuMemsetD8_v2, cuMemsetD8_v2);
ABI_SAME_FUNCTION(standin_cuStreamCreate, cuStreamCreate);
ABI_SAME_FUNCTION(standin_cuStreamCreateWithPriority, cuStreamCreateWithPriority);
ABI_SAME_FUNCTION(standin_cuStreamDestroy_v2, cuStreamDestroy_v2);
ABI_SAME_FUNCTION(standin_cuStreamWaitEvent, cuStreamWaitEvent);
ABI_SAME_FUNCTION(standin_cuStreamWaitValue32_v2, cuStreamWaitValue32_v2);
ABI_SAME_FUNCTION(standin_cuStreamWriteValue32_v2, cuStreamWriteValue32_v2);
ABI_SAME_FUNCTION(standin_cuStreamSynchronize, cuStreamSynchronize);
ABI_SAME_FUNCTION(standin_cuStreamQuery, cuStreamQuery);
// CUhostFn is a function pointer, so the pointer rule hands its pointee to the function rule. That
// rule compares the callback's return type and its parameters one by one.
ABI_SAME_FUNCTION(standin_cuLaunchHostFunc, cuLaunchHostFunc);
ABI_SAME_FUNCTION(standin_cuEventCreate, cuEventCreate);
ABI_SAME_FUNCTION(standin_cuEventRecord, cuEventRecord);
ABI_SAME_FUNCTION(standin_cuEventQuery, cuEventQuery);
ABI_SAME_FUNCTION(standin_cuEventSynchronize, cuEventSynchronize);
ABI_SAME_FUNCTION(standin_cuEventDestroy_v2, cuEventDestroy_v2);
ABI_SAME_FUNCTION(standin_cuIpcGetEventHandle, cuIpcGetEventHandle);
ABI_SAME_FUNCTION(standin_cuIpcOpenEventHandle, cuIpcOpenEventHandle);
ABI_SAME_FUNCTION(standin_cuIpcGetMemHandle, cuIpcGetMemHandle);
ABI_SAME_FUNCTION(standin_cuIpcOpenMemHandle_v2, cuIpcOpenMemHandle_v2);
ABI_SAME_FUNCTION(standin_cuIpcCloseMemHandle, cuIpcCloseMemHandle);
// same_v strips const and volatile at each pointer level it visits. A const char ** here would
// therefore also match a char ** on the other side; only the pointer depth and the types
// underneath are checked.
ABI_SAME_FUNCTION(standin_cuGetErrorName, cuGetErrorName);
ABI_SAME_FUNCTION(standin_cuGetErrorString, cuGetErrorString);

// Not compared: cuCtxCreate_v2, cuStreamWaitValue32, cuStreamWriteValue32 and
// cuEventElapsedTime, which CUDA 13's cuda.h no longer declares (their
// successors take other arguments) but which drivers still export and
// cuFile 1.9.1 binds by name.

int main() { return 0; }
