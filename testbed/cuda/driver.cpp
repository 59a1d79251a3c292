// Stand-in CUDA driver: initialisation, the one device and its context,
// error names, and the injected faults of every entry point.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/export.h"
#include "common/fault_plan.h"
#include "cuda_internal.h"
#include "orvex_testbed.h"

namespace standin_cuda {
namespace {

// Never destroyed: driver threads may still call in while the process exits.
orvex_testbed::FaultPlan<CUresult> &faults()
{
	// The plan is created with new and never deleted, so this reference stays valid while the
	// process exits. Every entry point consults it before doing any work.
	static auto *instance = new orvex_testbed::FaultPlan<CUresult>;
	return *instance;
}

// The device's single context; its address is the context handle.
struct PrimaryContext
{
} the_context;

// Every context handle the driver hands out is this one address, so comparing a handle with
// context_handle() is the whole context check. The handle is never dereferenced.
CUcontext context_handle() { return reinterpret_cast<CUcontext>(&the_context); }

// One row of the error table: a result code, the name cuGetErrorName returns for it and the text
// cuGetErrorString returns for it.
struct ResultName
{
	CUresult code;
	const char *name;
	const char *text;
};

// find_result scans the table linearly and matches exact codes, so the ascending order is not
// required. Two codes may share a text, since lookups go only by code.
constexpr ResultName kResultNames[] = {
	{0, "CUDA_SUCCESS", "no error"},
	{1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
	{2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
	{3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
	{4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
	{5, "CUDA_ERROR_PROFILER_DISABLED", "profiler disabled while using external profiling tool"},
	{100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
	{101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
	{200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
	{201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
	{205, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
	{206, "CUDA_ERROR_UNMAP_FAILED", "unmapping of buffer object failed"},
	{208, "CUDA_ERROR_ALREADY_MAPPED", "resource already mapped"},
	{211, "CUDA_ERROR_NOT_MAPPED", "resource not mapped"},
	{214, "CUDA_ERROR_ECC_UNCORRECTABLE", "uncorrectable ECC error encountered"},
	{300, "CUDA_ERROR_INVALID_SOURCE", "device kernel image is invalid"},
	{301, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
	{304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
	{400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
	{401, "CUDA_ERROR_ILLEGAL_STATE", "the operation cannot be performed in the present state"},
	{500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
	{600, "CUDA_ERROR_NOT_READY", "device not ready"},
	{700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
	{701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
	{702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
	{709, "CUDA_ERROR_CONTEXT_IS_DESTROYED", "context is destroyed"},
	{710, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
	{719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
	{800, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
	{801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
	{999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Returns the row whose code matches exactly, or null for any code not listed, for example 9 or
// -1. The two error-string entry points turn that null into kInvalidValue.
const ResultName *find_result(CUresult code)
{
	for (const ResultName &r : kResultNames)
		if (r.code == code)
			return &r;
	return nullptr;
}

} // namespace

CUresult injected_fault(const char *entry_point)
{
	// When the plan has nothing for this entry point, value_or gives kSuccess. Callers treat any
	// other result as the fault to return at once.
	return faults().next(entry_point).value_or(kSuccess);
}

CUcontext primary_context()
{
	return context_handle();
}

} // namespace standin_cuda

using namespace standin_cuda;

// Initialisation is accepted but not demanded: the library binds to a driver
// that its host initialised, so every call works without cuInit first.
STANDIN_EXPORT CUresult cuInit(unsigned int flags)
{
	// Each exported entry point starts this way: a planned fault is returned before any argument
	// is checked, so it wins even over a null pointer.
	if (CUresult r = injected_fault("cuInit"))
		return r;
	// Only flags of zero are accepted.
	return flags == 0 ? kSuccess : kInvalidValue;
}

STANDIN_EXPORT CUresult cuDriverGetVersion(int *version)
{
	if (CUresult r = injected_fault("cuDriverGetVersion"))
		return r;
	// The out-pointer is checked before anything is written. The reported version is a fixed
	// value.
	if (!version)
		return kInvalidValue;
	*version = 12040;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDeviceGetCount(int *count)
{
	if (CUresult r = injected_fault("cuDeviceGetCount"))
		return r;
	// The count is one, matching cuDeviceGet, which accepts only ordinal 0.
	if (!count)
		return kInvalidValue;
	*count = 1;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal)
{
	if (CUresult r = injected_fault("cuDeviceGet"))
		return r;
	if (!device)
		return kInvalidValue;
	// Only ordinal 0 exists, and its device handle is also 0.
	if (ordinal != 0)
		return kInvalidDevice;
	*device = 0;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDeviceGetName(char *name, int len, CUdevice device)
{
	if (CUresult r = injected_fault("cuDeviceGetName"))
		return r;
	// len must be at least 1 so that the terminator has room.
	if (!name || len <= 0)
		return kInvalidValue;
	if (device != 0)
		return kInvalidDevice;
	static const char kName[] = "Orvex Testbed GPU";
	// Copies at most len - 1 characters so the terminator always fits. With len 5, the first four
	// characters are copied and name[4] becomes the terminator.
	size_t n = std::min(static_cast<size_t>(len) - 1, sizeof(kName) - 1);
	memcpy(name, kName, n);
	name[n] = '\0';
	return kSuccess;
}

// Retain keeps no reference count. It only checks its arguments and hands out the shared handle.
STANDIN_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext *ctx, CUdevice device)
{
	if (CUresult r = injected_fault("cuDevicePrimaryCtxRetain"))
		return r;
	if (!ctx)
		return kInvalidValue;
	if (device != 0)
		return kInvalidDevice;
	*ctx = context_handle();
	return kSuccess;
}

STANDIN_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device)
{
	if (CUresult r = injected_fault("cuDevicePrimaryCtxRelease_v2"))
		return r;
	// With no count kept, any number of releases for device 0 succeed, and the handle stays valid.
	return device == 0 ? kSuccess : kInvalidDevice;
}

// Each thread has its own stack of current contexts, empty at first, as
// with the real driver: a thread that never made a context current has none.
namespace {
// Only the shared handle is ever pushed, so all entries are equal. The stack's depth is what
// records how pushes and pops nest.
thread_local std::vector<CUcontext> context_stack;
}

STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext *ctx, unsigned int, CUdevice device)
{
	if (CUresult r = injected_fault("cuCtxCreate_v2"))
		return r;
	// Create reuses retain, so ctx and device are checked there and the result is the shared
	// context. On success that context is also made current by pushing it.
	if (CUresult r = cuDevicePrimaryCtxRetain(ctx, device))
		return r;
	context_stack.push_back(*ctx);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx)
{
	if (CUresult r = injected_fault("cuCtxDestroy_v2"))
		return r;
	if (ctx != context_handle())
		return kInvalidContext;
	// Destroy pops only when the context is on top of this thread's stack. A destroy from another
	// thread or with an empty stack still succeeds and changes no stack.
	if (!context_stack.empty() && context_stack.back() == ctx)
		context_stack.pop_back();
	return kSuccess;
}

// Replaces the top of the stack; a null context empties that place.
STANDIN_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx)
{
	if (CUresult r = injected_fault("cuCtxSetCurrent"))
		return r;
	if (ctx && ctx != context_handle())
		return kInvalidContext;
	// Replaces the top entry. With [A], setting null leaves the stack empty; with an empty stack,
	// setting A gives [A].
	if (!context_stack.empty())
		context_stack.pop_back();
	if (ctx)
		context_stack.push_back(ctx);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxGetCurrent(CUcontext *ctx)
{
	if (CUresult r = injected_fault("cuCtxGetCurrent"))
		return r;
	if (!ctx)
		return kInvalidValue;
	*ctx = context_stack.empty() ? nullptr : context_stack.back();
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx)
{
	if (CUresult r = injected_fault("cuCtxPushCurrent_v2"))
		return r;
	if (ctx != context_handle())
		return kInvalidContext;
	context_stack.push_back(ctx);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext *ctx)
{
	if (CUresult r = injected_fault("cuCtxPopCurrent_v2"))
		return r;
	// Popping an empty stack fails. ctx may be null, in which case the top is dropped without
	// being reported.
	if (context_stack.empty())
		return kInvalidContext;
	if (ctx)
		*ctx = context_stack.back();
	context_stack.pop_back();
	return kSuccess;
}

STANDIN_EXPORT CUresult cuCtxGetDevice(CUdevice *device)
{
	if (CUresult r = injected_fault("cuCtxGetDevice"))
		return r;
	if (!device)
		return kInvalidValue;
	// A current context is required on the calling thread. The device reported is then always 0.
	if (context_stack.empty())
		return kInvalidContext;
	*device = 0;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuGetErrorName(CUresult error, const char **name)
{
	if (CUresult r = injected_fault("cuGetErrorName"))
		return r;
	if (!name)
		return kInvalidValue;
	// For an unknown code the out-pointer is still written, with null, alongside kInvalidValue.
	const ResultName *r = find_result(error);
	*name = r ? r->name : nullptr;
	return r ? kSuccess : kInvalidValue;
}

STANDIN_EXPORT CUresult cuGetErrorString(CUresult error, const char **text)
{
	if (CUresult r = injected_fault("cuGetErrorString"))
		return r;
	if (!text)
		return kInvalidValue;
	// Same lookup as cuGetErrorName, returning the text column instead of the name.
	const ResultName *r = find_result(error);
	*text = r ? r->text : nullptr;
	return r ? kSuccess : kInvalidValue;
}

STANDIN_EXPORT void orvex_testbed_cuda_fail(const char *entry_point, int nth, int result)
{
	// Testbed hook: entry point, nth and result go to the fault plan unchanged, and that plan
	// later drives injected_fault.
	faults().add(entry_point, nth, result);
}

STANDIN_EXPORT void orvex_testbed_cuda_reset(void)
{
	// Clears every planned fault and unsets the copy-to-device hook by passing nulls, so no setup
	// carries into the next test.
	faults().clear();
	orvex_testbed_cuda_on_copy_to_device(nullptr, nullptr);
}
