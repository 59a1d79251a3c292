// The tool's own CUDA driver calls, through dlsym on the loaded driver.
#include "cuda_driver.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "loader.h"

namespace cli {

using CUresult = int;
using CUcontext = void *;

CudaDriver::CudaDriver(const Library &lib) : handle_(lib.cuda)
{
	// Each of these four symbols is looked up as optional: a driver lacking any of them leaves the
	// constructor without an error.
	auto init = reinterpret_cast<CUresult (*)(unsigned)>(sym("cuInit", false));
	auto device_get = reinterpret_cast<CUresult (*)(int *, int)>(sym("cuDeviceGet", false));
	auto retain =
	    reinterpret_cast<CUresult (*)(CUcontext *, int)>(sym("cuDevicePrimaryCtxRetain", false));
	auto set_current = reinterpret_cast<CUresult (*)(CUcontext)>(sym("cuCtxSetCurrent", false));
	if (init)
		check(init(0), "cuInit");
	int device = 0;
	CUcontext ctx = nullptr;
	// The context steps run only when all three symbols exist; device ordinal 0 is fetched and its
	// primary context retained and made current for the calling thread, so later allocations land
	// on that device.
	if (device_get && retain && set_current)
	{
		check(device_get(&device, 0), "cuDeviceGet");
		check(retain(&ctx, device), "cuDevicePrimaryCtxRetain");
		check(set_current(ctx), "cuCtxSetCurrent");
	}
}

void *CudaDriver::sym(const char *name, bool required) const
{
	// Optional lookups return null when the symbol is absent; required ones fail with one line
	// naming the missing call.
	void *p = dlsym(handle_, name);
	if (!p && required)
		fail(std::string("the CUDA driver has no ") + name + "()");
	return p;
}

void CudaDriver::check(int result, const char *call) const
{
	if (result == 0)
		return;
	const char *name = nullptr;
	// cuGetErrorName is itself optional; without it, or when it rejects the code, the message
	// reads "<call> failed: unknown CUDA error (<code>)".
	auto error_name =
	    reinterpret_cast<CUresult (*)(CUresult, const char **)>(sym("cuGetErrorName", false));
	if (!error_name || error_name(result, &name) != 0 || !name)
		name = "unknown CUDA error";
	fail(std::string(call) + " failed: " + name + " (" + std::to_string(result) + ")");
}

orvex_devptr_t CudaDriver::alloc(size_t bytes) const
{
	auto fn = reinterpret_cast<CUresult (*)(orvex_devptr_t *, size_t)>(sym("cuMemAlloc_v2"));
	orvex_devptr_t ptr = 0;
	check(fn(&ptr, bytes), "cuMemAlloc");
	return ptr;
}

void CudaDriver::free(orvex_devptr_t ptr) const noexcept
{
	// Looked up with dlsym directly rather than sym, so this noexcept path never fails; without
	// the symbol the memory is not released.
	if (auto fn = reinterpret_cast<CUresult (*)(orvex_devptr_t)>(dlsym(handle_, "cuMemFree_v2")))
		fn(ptr);
}

void CudaDriver::fill(orvex_devptr_t ptr, unsigned char byte, size_t bytes) const
{
	// Prefers the device memset; otherwise a host vector of the full size is filled and copied
	// over, so the fallback needs that much host memory.
	if (auto memset = reinterpret_cast<CUresult (*)(orvex_devptr_t, unsigned char, size_t)>(
	        sym("cuMemsetD8_v2", false)))
	{
		check(memset(ptr, byte, bytes), "cuMemsetD8");
		return;
	}
	auto copy = reinterpret_cast<CUresult (*)(orvex_devptr_t, const void *, size_t)>(
	    sym("cuMemcpyHtoD_v2"));
	std::vector<unsigned char> host(bytes, byte);
	check(copy(ptr, host.data(), bytes), "cuMemcpyHtoD");
}

void CudaDriver::copy_to_host(void *dst, orvex_devptr_t src, size_t bytes) const
{
	auto fn =
	    reinterpret_cast<CUresult (*)(void *, orvex_devptr_t, size_t)>(sym("cuMemcpyDtoH_v2"));
	check(fn(dst, src, bytes), "cuMemcpyDtoH");
}

CUstream_st *CudaDriver::create_stream() const
{
	auto fn = reinterpret_cast<CUresult (*)(CUstream_st **, unsigned)>(sym("cuStreamCreate"));
	CUstream_st *stream = nullptr;
	check(fn(&stream, 0), "cuStreamCreate");
	return stream;
}

void CudaDriver::destroy_stream(CUstream_st *stream) const noexcept
{
	// Same lookup as free: a missing cuStreamDestroy_v2 leaves the stream in place without an
	// error.
	if (auto fn =
	        reinterpret_cast<CUresult (*)(CUstream_st *)>(dlsym(handle_, "cuStreamDestroy_v2")))
		fn(stream);
}

void CudaDriver::synchronize(CUstream_st *stream) const
{
	// Blocks until the work queued on the stream is done, reporting any failure through check.
	auto fn = reinterpret_cast<CUresult (*)(CUstream_st *)>(sym("cuStreamSynchronize"));
	check(fn(stream), "cuStreamSynchronize");
}

} // namespace cli
