// The stand-in CUDA driver's declarations (testbed/cuda/standin_cuda_api.h)
// under standin_ names, beside the toolkit's cuda.h included first, so that
// each entry point can be compared with the toolkit's own declaration.
// Include after <cuda.h>, once per translation unit.
#undef CUresult
// Each name is undefined before it is renamed, because cuda.h may itself define some of these as
// macros, for instance mapping an unversioned call to its _v2 or per-thread form. Without the
// #undef, the new define would be a redefinition. For a name that is not a macro, #undef does
// nothing.
#define CUresult standin_CUresult
#undef CUdevice
// Types are renamed as well as functions, so standin_cuda_api.h declares standin_CUdevice and the
// others as new types. Otherwise it would redeclare cuda.h's typedefs, which fails to compile
// whenever the two definitions differ.
#define CUdevice standin_CUdevice
#undef CUdeviceptr
#define CUdeviceptr standin_CUdeviceptr
#undef CUcontext
// CUcontext, CUstream and CUevent are renamed so the standin_ header's handle types do not collide
// with cuda.h's pointer typedefs of the same names.
#define CUcontext standin_CUcontext
#undef CUstream
#define CUstream standin_CUstream
#undef CUhostFn
#define CUhostFn standin_CUhostFn
#undef CUpointer_attribute
#define CUpointer_attribute standin_CUpointer_attribute
#undef CUdevice_attribute
#define CUdevice_attribute standin_CUdevice_attribute
#undef CUevent
#define CUevent standin_CUevent
#undef CUuuid
// Both the typedef name and the struct tag are renamed. cuda.h already defines struct CUuuid_st,
// and a second definition under that tag would not compile.
#define CUuuid standin_CUuuid
#undef CUuuid_st
#define CUuuid_st standin_CUuuid_st
#undef CUipcEventHandle
// The same pairing of typedef and tag holds for both IPC handle types below.
#define CUipcEventHandle standin_CUipcEventHandle
#undef CUipcEventHandle_st
#define CUipcEventHandle_st standin_CUipcEventHandle_st
#undef CUipcMemHandle
#define CUipcMemHandle standin_CUipcMemHandle
#undef CUipcMemHandle_st
#define CUipcMemHandle_st standin_CUipcMemHandle_st
#undef cuInit
// Every function from here on gets a standin_ name, so its declaration stands beside cuda.h's and
// decltype can compare the two. The assertions in cuda_abi_plain.cpp and cuda_abi_ptds.cpp name
// these standin_ spellings.
#define cuInit standin_cuInit
#undef cuDriverGetVersion
#define cuDriverGetVersion standin_cuDriverGetVersion
#undef cuDeviceGetCount
#define cuDeviceGetCount standin_cuDeviceGetCount
#undef cuDeviceGet
#define cuDeviceGet standin_cuDeviceGet
#undef cuDeviceGetName
#define cuDeviceGetName standin_cuDeviceGetName
#undef cuDeviceGetAttribute
#define cuDeviceGetAttribute standin_cuDeviceGetAttribute
#undef cuDeviceGetPCIBusId
#define cuDeviceGetPCIBusId standin_cuDeviceGetPCIBusId
#undef cuDeviceGetUuid_v2
#define cuDeviceGetUuid_v2 standin_cuDeviceGetUuid_v2
#undef cuDeviceCanAccessPeer
#define cuDeviceCanAccessPeer standin_cuDeviceCanAccessPeer
#undef cuDevicePrimaryCtxRetain
#define cuDevicePrimaryCtxRetain standin_cuDevicePrimaryCtxRetain
#undef cuDevicePrimaryCtxRelease_v2
#define cuDevicePrimaryCtxRelease_v2 standin_cuDevicePrimaryCtxRelease_v2
#undef cuCtxCreate_v2
// cuCtxCreate_v2 is renamed like the rest so standin_cuda_api.h still compiles beside cuda.h,
// though no assertion compares it.
#define cuCtxCreate_v2 standin_cuCtxCreate_v2
#undef cuCtxDestroy_v2
#define cuCtxDestroy_v2 standin_cuCtxDestroy_v2
#undef cuCtxSetCurrent
#define cuCtxSetCurrent standin_cuCtxSetCurrent
#undef cuCtxGetCurrent
#define cuCtxGetCurrent standin_cuCtxGetCurrent
#undef cuCtxPushCurrent_v2
#define cuCtxPushCurrent_v2 standin_cuCtxPushCurrent_v2
#undef cuCtxPopCurrent_v2
#define cuCtxPopCurrent_v2 standin_cuCtxPopCurrent_v2
#undef cuCtxGetDevice
#define cuCtxGetDevice standin_cuCtxGetDevice
#undef cuCtxGetStreamPriorityRange
#define cuCtxGetStreamPriorityRange standin_cuCtxGetStreamPriorityRange
#undef cuCtxEnablePeerAccess
#define cuCtxEnablePeerAccess standin_cuCtxEnablePeerAccess
#undef cuMemAlloc_v2
#define cuMemAlloc_v2 standin_cuMemAlloc_v2
#undef cuMemFree_v2
#define cuMemFree_v2 standin_cuMemFree_v2
#undef cuMemGetAddressRange_v2
#define cuMemGetAddressRange_v2 standin_cuMemGetAddressRange_v2
#undef cuPointerGetAttribute
#define cuPointerGetAttribute standin_cuPointerGetAttribute
#undef cuPointerGetAttributes
#define cuPointerGetAttributes standin_cuPointerGetAttributes
#undef cuPointerSetAttribute
#define cuPointerSetAttribute standin_cuPointerSetAttribute
#undef cuMemAllocHost_v2
#define cuMemAllocHost_v2 standin_cuMemAllocHost_v2
#undef cuMemHostAlloc
#define cuMemHostAlloc standin_cuMemHostAlloc
#undef cuMemFreeHost
#define cuMemFreeHost standin_cuMemFreeHost
#undef cuMemHostRegister_v2
#define cuMemHostRegister_v2 standin_cuMemHostRegister_v2
#undef cuMemHostUnregister
#define cuMemHostUnregister standin_cuMemHostUnregister
#undef cuMemHostGetDevicePointer_v2
#define cuMemHostGetDevicePointer_v2 standin_cuMemHostGetDevicePointer_v2
#undef cuMemAllocManaged
#define cuMemAllocManaged standin_cuMemAllocManaged
#undef cuMemGetHandleForAddressRange
#define cuMemGetHandleForAddressRange standin_cuMemGetHandleForAddressRange
#undef cuMemcpy
#define cuMemcpy standin_cuMemcpy
#undef cuMemcpyAsync
#define cuMemcpyAsync standin_cuMemcpyAsync
#undef cuMemcpyPeer
#define cuMemcpyPeer standin_cuMemcpyPeer
#undef cuMemcpyPeerAsync
#define cuMemcpyPeerAsync standin_cuMemcpyPeerAsync
#undef cuMemcpyHtoDAsync_v2
#define cuMemcpyHtoDAsync_v2 standin_cuMemcpyHtoDAsync_v2
#undef cuMemcpyDtoHAsync_v2
#define cuMemcpyDtoHAsync_v2 standin_cuMemcpyDtoHAsync_v2
#undef cuMemsetD8Async
#define cuMemsetD8Async standin_cuMemsetD8Async
#undef cuMemcpyHtoD_v2
// The plain and per-thread forms are both renamed because this one header serves both units.
// cuda_abi_ptds.cpp defines CUDA_API_PER_THREAD_DEFAULT_STREAM before cuda.h and compares the
// _ptds and _ptsz names, while cuda_abi_plain.cpp compares the plain ones.
#define cuMemcpyHtoD_v2 standin_cuMemcpyHtoD_v2
#undef cuMemcpyHtoD_v2_ptds
#define cuMemcpyHtoD_v2_ptds standin_cuMemcpyHtoD_v2_ptds
#undef cuMemcpyDtoH_v2
#define cuMemcpyDtoH_v2 standin_cuMemcpyDtoH_v2
#undef cuMemcpyDtoH_v2_ptds
#define cuMemcpyDtoH_v2_ptds standin_cuMemcpyDtoH_v2_ptds
#undef cuMemsetD8_v2
#define cuMemsetD8_v2 standin_cuMemsetD8_v2
#undef cuMemsetD8_v2_ptds
#define cuMemsetD8_v2_ptds standin_cuMemsetD8_v2_ptds
#undef cuStreamCreate
#define cuStreamCreate standin_cuStreamCreate
#undef cuStreamCreateWithPriority
#define cuStreamCreateWithPriority standin_cuStreamCreateWithPriority
#undef cuStreamDestroy_v2
#define cuStreamDestroy_v2 standin_cuStreamDestroy_v2
#undef cuStreamWaitEvent
#define cuStreamWaitEvent standin_cuStreamWaitEvent
#undef cuStreamWaitValue32
// The unversioned value calls are renamed even though only the _v2 forms are compared.
#define cuStreamWaitValue32 standin_cuStreamWaitValue32
#undef cuStreamWaitValue32_v2
#define cuStreamWaitValue32_v2 standin_cuStreamWaitValue32_v2
#undef cuStreamWriteValue32
#define cuStreamWriteValue32 standin_cuStreamWriteValue32
#undef cuStreamWriteValue32_v2
#define cuStreamWriteValue32_v2 standin_cuStreamWriteValue32_v2
#undef cuStreamSynchronize
#define cuStreamSynchronize standin_cuStreamSynchronize
#undef cuStreamSynchronize_ptsz
#define cuStreamSynchronize_ptsz standin_cuStreamSynchronize_ptsz
#undef cuStreamQuery
#define cuStreamQuery standin_cuStreamQuery
#undef cuStreamQuery_ptsz
#define cuStreamQuery_ptsz standin_cuStreamQuery_ptsz
#undef cuLaunchHostFunc
#define cuLaunchHostFunc standin_cuLaunchHostFunc
#undef cuLaunchHostFunc_ptsz
#define cuLaunchHostFunc_ptsz standin_cuLaunchHostFunc_ptsz
#undef cuEventCreate
#define cuEventCreate standin_cuEventCreate
#undef cuEventRecord
#define cuEventRecord standin_cuEventRecord
#undef cuEventQuery
#define cuEventQuery standin_cuEventQuery
#undef cuEventSynchronize
#define cuEventSynchronize standin_cuEventSynchronize
#undef cuEventElapsedTime
// cuEventElapsedTime is declared under a standin_ name too, though no assertion compares it.
#define cuEventElapsedTime standin_cuEventElapsedTime
#undef cuEventDestroy_v2
#define cuEventDestroy_v2 standin_cuEventDestroy_v2
#undef cuIpcGetEventHandle
#define cuIpcGetEventHandle standin_cuIpcGetEventHandle
#undef cuIpcOpenEventHandle
#define cuIpcOpenEventHandle standin_cuIpcOpenEventHandle
#undef cuIpcGetMemHandle
#define cuIpcGetMemHandle standin_cuIpcGetMemHandle
#undef cuIpcOpenMemHandle_v2
#define cuIpcOpenMemHandle_v2 standin_cuIpcOpenMemHandle_v2
#undef cuIpcCloseMemHandle
#define cuIpcCloseMemHandle standin_cuIpcCloseMemHandle
#undef cuGetErrorName
// ours_cuda_names.h also renames cuGetErrorName, to ours_. cuda_abi_ptds.cpp includes both
// headers, and each one renames, includes and then undefines, so the standin_ and ours_
// declarations stay apart.
#define cuGetErrorName standin_cuGetErrorName
#undef cuGetErrorString
// After the include, each name is undefined again, so code below uses the plain tokens rather than
// the standin_ ones. Any macro that cuda.h had defined for such a name stays removed.
#define cuGetErrorString standin_cuGetErrorString
#include "standin_cuda_api.h"
#undef CUresult
#undef CUdevice
#undef CUdeviceptr
#undef CUcontext
#undef CUstream
#undef CUhostFn
#undef CUpointer_attribute
#undef CUdevice_attribute
#undef CUevent
#undef CUuuid
#undef CUuuid_st
#undef CUipcEventHandle
#undef CUipcEventHandle_st
#undef CUipcMemHandle
#undef CUipcMemHandle_st
#undef cuInit
#undef cuDriverGetVersion
#undef cuDeviceGetCount
#undef cuDeviceGet
#undef cuDeviceGetName
#undef cuDeviceGetAttribute
#undef cuDeviceGetPCIBusId
#undef cuDeviceGetUuid_v2
#undef cuDeviceCanAccessPeer
#undef cuDevicePrimaryCtxRetain
#undef cuDevicePrimaryCtxRelease_v2
#undef cuCtxCreate_v2
#undef cuCtxDestroy_v2
#undef cuCtxSetCurrent
#undef cuCtxGetCurrent
#undef cuCtxPushCurrent_v2
#undef cuCtxPopCurrent_v2
#undef cuCtxGetDevice
#undef cuCtxGetStreamPriorityRange
#undef cuCtxEnablePeerAccess
#undef cuMemAlloc_v2
#undef cuMemFree_v2
#undef cuMemGetAddressRange_v2
#undef cuPointerGetAttribute
#undef cuPointerGetAttributes
#undef cuPointerSetAttribute
#undef cuMemAllocHost_v2
#undef cuMemHostAlloc
#undef cuMemFreeHost
#undef cuMemHostRegister_v2
#undef cuMemHostUnregister
#undef cuMemHostGetDevicePointer_v2
#undef cuMemAllocManaged
#undef cuMemGetHandleForAddressRange
#undef cuMemcpy
#undef cuMemcpyAsync
#undef cuMemcpyPeer
#undef cuMemcpyPeerAsync
#undef cuMemcpyHtoDAsync_v2
#undef cuMemcpyDtoHAsync_v2
#undef cuMemsetD8Async
#undef cuMemcpyHtoD_v2
#undef cuMemcpyHtoD_v2_ptds
#undef cuMemcpyDtoH_v2
#undef cuMemcpyDtoH_v2_ptds
#undef cuMemsetD8_v2
#undef cuMemsetD8_v2_ptds
#undef cuStreamCreate
#undef cuStreamCreateWithPriority
#undef cuStreamDestroy_v2
#undef cuStreamWaitEvent
#undef cuStreamWaitValue32
#undef cuStreamWaitValue32_v2
#undef cuStreamWriteValue32
#undef cuStreamWriteValue32_v2
#undef cuStreamSynchronize
#undef cuStreamSynchronize_ptsz
#undef cuStreamQuery
#undef cuStreamQuery_ptsz
#undef cuLaunchHostFunc
#undef cuLaunchHostFunc_ptsz
#undef cuEventCreate
#undef cuEventRecord
#undef cuEventQuery
#undef cuEventSynchronize
#undef cuEventElapsedTime
#undef cuEventDestroy_v2
#undef cuIpcGetEventHandle
#undef cuIpcOpenEventHandle
#undef cuIpcGetMemHandle
#undef cuIpcOpenMemHandle_v2
#undef cuIpcCloseMemHandle
#undef cuGetErrorName
#undef cuGetErrorString
