// Stand-in CUDA driver: what the device says about itself (attributes, PCI
// address, UUID, stream priorities), and the entry points of features it
// does not have (events, IPC, peers, managed memory), which exist so that a
// caller binding every name finds them, and refuse.
#include <cstdio>
#include <cstring>

#include "common/export.h"
#include "cuda_internal.h"

namespace standin_cuda {
namespace {

// The GPU's PCI address: 0000:00:00.0, a slot every PC has, so that a
// caller looking for the device in sysfs finds a PCI device there.
constexpr int kPciDomain = 0, kPciBus = 0, kPciDevice = 0;

struct Attribute
{
	int id;
	int value;
};

// The attributes callers ask for; a Volta-class device with unified
// addressing and stream memory operations.
constexpr Attribute kAttributes[] = {
	{1, 1024},        // max threads per block
	{2, 1024},        // max block dim x
	{5, 2147483647},  // max grid dim x
	{10, 32},         // warp size
	{13, 1380000},    // clock rate (kHz)
	{15, 1},          // GPU overlap
	{16, 80},         // multiprocessors
	{19, 1},          // can map host memory
	{20, 0},          // compute mode: default
	{31, 1},          // concurrent kernels
	{33, kPciBus},
	{34, kPciDevice},
	{36, 877000},     // memory clock (kHz)
	{37, 4096},       // global memory bus width
	{41, 0},          // TCC driver
	{50, kPciDomain},
	{75, 7},          // compute capability major
	{76, 0},          // compute capability minor
	{83, 1},          // managed memory
	{89, 1},          // concurrent managed access
	{91, 1},          // pageable memory access
	{92, 1},          // stream memory operations
	{95, 1},          // can use host pointer for registered memory
	{116, 0},         // GPUDirect RDMA: none without a kernel driver
	{124, 0},         // dma-buf
};

} // namespace
} // namespace standin_cuda

using namespace standin_cuda;

STANDIN_EXPORT CUresult cuDeviceGetAttribute(int *value, int attribute, CUdevice device)
{
	if (CUresult r = injected_fault("cuDeviceGetAttribute"))
		return r;
	if (!value)
		return kInvalidValue;
	if (device != 0)
		return kInvalidDevice;
	for (const Attribute &a : kAttributes)
		if (a.id == attribute) {
			*value = a.value;
			return kSuccess;
		}
	*value = 0; // a feature the device lacks
	return attribute > 0 && attribute < 200 ? kSuccess : kInvalidValue;
}

STANDIN_EXPORT CUresult cuDeviceGetPCIBusId(char *id, int len, CUdevice device)
{
	if (CUresult r = injected_fault("cuDeviceGetPCIBusId"))
		return r;
	if (!id || len <= 0)
		return kInvalidValue;
	if (device != 0)
		return kInvalidDevice;
	snprintf(id, static_cast<size_t>(len), "%04x:%02x:%02x.0", kPciDomain, kPciBus, kPciDevice);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid *uuid, CUdevice device)
{
	if (CUresult r = injected_fault("cuDeviceGetUuid_v2"))
		return r;
	if (!uuid)
		return kInvalidValue;
	if (device != 0)
		return kInvalidDevice;
	static const char kUuid[16] = {'o', 'r', 'v', 'e', 'x', '-', 't', 'e', 's', 't', 'b', 'e', 'd', 'g', 'p', 'u'};
	memcpy(uuid->bytes, kUuid, sizeof kUuid);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDeviceCanAccessPeer(int *can, CUdevice device, CUdevice peer)
{
	if (CUresult r = injected_fault("cuDeviceCanAccessPeer"))
		return r;
	if (!can)
		return kInvalidValue;
	if (device != 0 || peer != 0)
		return kInvalidDevice;
	*can = 0;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxEnablePeerAccess(CUcontext, unsigned int)
{
	return kNotSupported;
}

// Lower numbers are higher priorities, as on the real driver.
STANDIN_EXPORT CUresult cuCtxGetStreamPriorityRange(int *least, int *greatest)
{
	if (CUresult r = injected_fault("cuCtxGetStreamPriorityRange"))
		return r;
	if (least)
		*least = 0;
	if (greatest)
		*greatest = -5;
	return kSuccess;
}

// ---- features the stand-in device does not have ---------------------------

STANDIN_EXPORT CUresult cuStreamWaitEvent(CUstream, CUevent, unsigned int) { return kNotSupported; }
STANDIN_EXPORT CUresult cuEventCreate(CUevent *, unsigned int) { return kNotSupported; }
STANDIN_EXPORT CUresult cuEventRecord(CUevent, CUstream) { return kInvalidHandle; }
STANDIN_EXPORT CUresult cuEventQuery(CUevent) { return kInvalidHandle; }
STANDIN_EXPORT CUresult cuEventSynchronize(CUevent) { return kInvalidHandle; }
STANDIN_EXPORT CUresult cuEventElapsedTime(float *, CUevent, CUevent) { return kInvalidHandle; }
STANDIN_EXPORT CUresult cuEventDestroy_v2(CUevent) { return kInvalidHandle; }
STANDIN_EXPORT CUresult cuIpcGetEventHandle(CUipcEventHandle *, CUevent) { return kNotSupported; }
STANDIN_EXPORT CUresult cuIpcOpenEventHandle(CUevent *, CUipcEventHandle) { return kNotSupported; }
STANDIN_EXPORT CUresult cuIpcGetMemHandle(CUipcMemHandle *, CUdeviceptr) { return kNotSupported; }
STANDIN_EXPORT CUresult cuIpcOpenMemHandle_v2(CUdeviceptr *, CUipcMemHandle, unsigned int) { return kNotSupported; }
STANDIN_EXPORT CUresult cuIpcCloseMemHandle(CUdeviceptr) { return kNotSupported; }
STANDIN_EXPORT CUresult cuMemAllocManaged(CUdeviceptr *, size_t, unsigned int) { return kNotSupported; }
STANDIN_EXPORT CUresult cuMemGetHandleForAddressRange(void *, CUdeviceptr, size_t, int, unsigned long long)
{
	return kNotSupported;
}
STANDIN_EXPORT CUresult cuMemcpyPeer(CUdeviceptr, CUcontext, CUdeviceptr, CUcontext, size_t) { return kNotSupported; }
STANDIN_EXPORT CUresult cuMemcpyPeerAsync(CUdeviceptr, CUcontext, CUdeviceptr, CUcontext, size_t, CUstream)
{
	return kNotSupported;
}
STANDIN_EXPORT CUresult cuPointerGetAttributes(unsigned int, CUpointer_attribute *, void **, CUdeviceptr)
{
	return kNotSupported;
}
