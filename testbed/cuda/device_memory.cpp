// Stand-in CUDA driver: device memory, held in host memory behind a device
// address space of its own, and the synchronous copies in and out of it.
#include <atomic>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/export.h"
#include "cuda_internal.h"
#include "orvex_testbed.h"

namespace standin_cuda {
namespace {

// Device addresses start far from anything the host maps, so a device
// address handed to memcpy faults instead of silently touching host memory.
constexpr CUdeviceptr kDeviceBase = 0x7e0000000000ULL;
// Allocations are aligned like GPU pages and kept apart by an unmapped gap,
// so an access running off one allocation never lands in the next.
constexpr CUdeviceptr kAlignment = 64 * 1024;
constexpr CUdeviceptr kGap = 64 * 1024;
// The device's capacity; allocations beyond it fail as on a full GPU.
constexpr size_t kCapacity = size_t{16} << 30;

constexpr CUpointer_attribute kAttrContext = 1;
constexpr CUpointer_attribute kAttrMemoryType = 2;
constexpr CUpointer_attribute kAttrDevicePointer = 3;
constexpr CUpointer_attribute kAttrHostPointer = 4;
constexpr CUpointer_attribute kAttrSyncMemops = 6;
constexpr CUpointer_attribute kAttrBufferId = 7;
constexpr CUpointer_attribute kAttrIsManaged = 8;
constexpr CUpointer_attribute kAttrDeviceOrdinal = 9;
constexpr CUpointer_attribute kAttrRangeStartAddr = 11;
constexpr CUpointer_attribute kAttrRangeSize = 12;
constexpr CUpointer_attribute kAttrMapped = 13;
constexpr unsigned int kMemoryTypeHost = 1;
constexpr unsigned int kMemoryTypeDevice = 2;

struct Allocation
{
	unsigned char *host; // anonymous mapping, zero-filled on first touch
	size_t size;
};

class DeviceMemory
{
public:
	CUresult allocate(CUdeviceptr *dptr, size_t size)
	{
		std::unique_lock lock(mutex_);
		if (size > kCapacity - allocated_)
			return kOutOfMemory;
		void *host = mmap(nullptr, size, PROT_READ | PROT_WRITE,
		                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (host == MAP_FAILED)
			return kOutOfMemory;
		CUdeviceptr base = next_;
		allocations_.emplace(base, Allocation{static_cast<unsigned char *>(host), size});
		allocated_ += size;
		next_ = (base + size + kAlignment - 1) / kAlignment * kAlignment + kGap;
		*dptr = base;
		return kSuccess;
	}

	CUresult release(CUdeviceptr base)
	{
		std::unique_lock lock(mutex_);
		auto it = allocations_.find(base);
		if (it == allocations_.end())
			return kInvalidValue;
		munmap(it->second.host, it->second.size);
		allocated_ -= it->second.size;
		allocations_.erase(it);
		return kSuccess;
	}

	// Runs access(host address of dptr) while [dptr, dptr + bytes) is known
	// to lie inside one allocation that stays allocated meanwhile.
	template <typename Access>
	CUresult with_range(CUdeviceptr dptr, size_t bytes, Access access)
	{
		std::shared_lock lock(mutex_);
		auto it = containing(dptr);
		if (it == allocations_.end() || bytes > it->first + it->second.size - dptr)
			return kInvalidValue;
		access(it->second.host + (dptr - it->first));
		return kSuccess;
	}

	bool range_of(CUdeviceptr dptr, CUdeviceptr *base, size_t *size)
	{
		std::shared_lock lock(mutex_);
		auto it = containing(dptr);
		if (it == allocations_.end())
			return false;
		*base = it->first;
		*size = it->second.size;
		return true;
	}

	size_t allocated()
	{
		std::shared_lock lock(mutex_);
		return allocated_;
	}

private:
	std::map<CUdeviceptr, Allocation>::iterator containing(CUdeviceptr dptr)
	{
		auto it = allocations_.upper_bound(dptr);
		if (it == allocations_.begin())
			return allocations_.end();
		--it;
		return dptr - it->first < it->second.size ? it : allocations_.end();
	}

	std::shared_mutex mutex_;
	std::map<CUdeviceptr, Allocation> allocations_;
	CUdeviceptr next_ = kDeviceBase;
	size_t allocated_ = 0;
};

// Never destroyed: driver threads may still copy while the process exits.
DeviceMemory &memory()
{
	static DeviceMemory *instance = new DeviceMemory;
	return *instance;
}

std::atomic<void (*)(void *)> copy_hook{nullptr};
std::atomic<void *> copy_hook_arg{nullptr};

CUresult copy_to_device(const char *entry_point, CUdeviceptr dst, const void *src, size_t bytes)
{
	if (auto hook = copy_hook.load())
		hook(copy_hook_arg.load());
	if (CUresult r = injected_fault(entry_point))
		return r;
	if (!src && bytes)
		return kInvalidValue;
	return memory().with_range(dst, bytes, [&](unsigned char *host) { memcpy(host, src, bytes); });
}

CUresult copy_from_device(const char *entry_point, void *dst, CUdeviceptr src, size_t bytes)
{
	if (CUresult r = injected_fault(entry_point))
		return r;
	if (!dst && bytes)
		return kInvalidValue;
	return memory().with_range(src, bytes, [&](unsigned char *host) { memcpy(dst, host, bytes); });
}

CUresult fill(const char *entry_point, CUdeviceptr dst, unsigned char value, size_t count)
{
	if (CUresult r = injected_fault(entry_point))
		return r;
	return memory().with_range(dst, count, [&](unsigned char *host) { memset(host, value, count); });
}

} // namespace

CUresult access_device(CUdeviceptr dptr, size_t bytes, const std::function<void(unsigned char *)> &access)
{
	return memory().with_range(dptr, bytes, access);
}

bool is_device_address(CUdeviceptr address)
{
	CUdeviceptr base;
	size_t size;
	return memory().range_of(address, &base, &size);
}

CUresult copy_unified(CUdeviceptr dst, CUdeviceptr src, size_t bytes)
{
	if (bytes == 0)
		return kSuccess;
	bool dst_device = is_device_address(dst), src_device = is_device_address(src);
	if (!dst_device && !src_device) {
		if (!dst || !src)
			return kInvalidValue;
		memmove(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), bytes);
		return kSuccess;
	}
	if (!src_device) {
		if (!src)
			return kInvalidValue;
		return memory().with_range(dst, bytes, [&](unsigned char *host) {
			memcpy(host, reinterpret_cast<const void *>(src), bytes);
		});
	}
	if (!dst_device) {
		if (!dst)
			return kInvalidValue;
		return memory().with_range(src, bytes, [&](unsigned char *host) {
			memcpy(reinterpret_cast<void *>(dst), host, bytes);
		});
	}
	// Device to device, through host memory: one allocation lock at a time.
	void *bounce = malloc(bytes);
	if (!bounce)
		return kOutOfMemory;
	CUresult r = memory().with_range(src, bytes, [&](unsigned char *host) { memcpy(bounce, host, bytes); });
	if (r == kSuccess)
		r = memory().with_range(dst, bytes, [&](unsigned char *host) { memcpy(host, bounce, bytes); });
	free(bounce);
	return r;
}

} // namespace standin_cuda

using namespace standin_cuda;

STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr *dptr, size_t bytes)
{
	if (CUresult r = injected_fault("cuMemAlloc_v2"))
		return r;
	if (!dptr || bytes == 0)
		return kInvalidValue;
	return memory().allocate(dptr, bytes);
}

STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr)
{
	if (CUresult r = injected_fault("cuMemFree_v2"))
		return r;
	return memory().release(dptr);
}

STANDIN_EXPORT CUresult cuMemGetAddressRange_v2(CUdeviceptr *base, size_t *size, CUdeviceptr dptr)
{
	if (CUresult r = injected_fault("cuMemGetAddressRange_v2"))
		return r;
	CUdeviceptr b;
	size_t s;
	if (!memory().range_of(dptr, &b, &s))
		return kInvalidValue;
	if (base)
		*base = b;
	if (size)
		*size = s;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuPointerGetAttribute(void *data, CUpointer_attribute attribute, CUdeviceptr ptr)
{
	if (CUresult r = injected_fault("cuPointerGetAttribute"))
		return r;
	CUdeviceptr base;
	size_t size;
	if (!data)
		return kInvalidValue;
	if (!memory().range_of(ptr, &base, &size)) {
		// Pinned host memory answers the questions about its kind only.
		if (!is_pinned_host(ptr))
			return kInvalidValue;
		switch (attribute) {
		case kAttrMemoryType:
			*static_cast<unsigned int *>(data) = kMemoryTypeHost;
			return kSuccess;
		case kAttrDevicePointer:
		case kAttrHostPointer:
			*static_cast<CUdeviceptr *>(data) = ptr;
			return kSuccess;
		case kAttrContext:
			*static_cast<CUcontext *>(data) = primary_context();
			return kSuccess;
		default:
			return kInvalidValue;
		}
	}
	switch (attribute) {
	case kAttrContext:
		// The context the allocation belongs to: the device's one context.
		*static_cast<CUcontext *>(data) = primary_context();
		return kSuccess;
	case kAttrBufferId:
		*static_cast<unsigned long long *>(data) = base;
		return kSuccess;
	case kAttrIsManaged:
		// A boolean, written as one byte: callers keep it unaligned.
		*static_cast<bool *>(data) = false;
		return kSuccess;
	case kAttrMapped:
		*static_cast<bool *>(data) = true;
		return kSuccess;
	case kAttrMemoryType:
		*static_cast<unsigned int *>(data) = kMemoryTypeDevice;
		return kSuccess;
	case kAttrDevicePointer:
		*static_cast<CUdeviceptr *>(data) = ptr;
		return kSuccess;
	case kAttrDeviceOrdinal:
		*static_cast<int *>(data) = 0;
		return kSuccess;
	case kAttrRangeStartAddr:
		*static_cast<CUdeviceptr *>(data) = base;
		return kSuccess;
	case kAttrRangeSize:
		*static_cast<size_t *>(data) = size;
		return kSuccess;
	default:
		return kInvalidValue;
	}
}

// The synchronous copies run on the calling thread at once; they are not
// ordered behind work queued on any stream.
STANDIN_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void *src, size_t bytes)
{
	return copy_to_device("cuMemcpyHtoD_v2", dst, src, bytes);
}

STANDIN_EXPORT CUresult cuMemcpyHtoD_v2_ptds(CUdeviceptr dst, const void *src, size_t bytes)
{
	return copy_to_device("cuMemcpyHtoD_v2_ptds", dst, src, bytes);
}

STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void *dst, CUdeviceptr src, size_t bytes)
{
	return copy_from_device("cuMemcpyDtoH_v2", dst, src, bytes);
}

STANDIN_EXPORT CUresult cuMemcpyDtoH_v2_ptds(void *dst, CUdeviceptr src, size_t bytes)
{
	return copy_from_device("cuMemcpyDtoH_v2_ptds", dst, src, bytes);
}

STANDIN_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, size_t count)
{
	return fill("cuMemsetD8_v2", dst, value, count);
}

STANDIN_EXPORT CUresult cuMemsetD8_v2_ptds(CUdeviceptr dst, unsigned char value, size_t count)
{
	return fill("cuMemsetD8_v2_ptds", dst, value, count);
}

STANDIN_EXPORT CUresult cuPointerSetAttribute(const void *, CUpointer_attribute attribute, CUdeviceptr ptr)
{
	if (CUresult r = injected_fault("cuPointerSetAttribute"))
		return r;
	if (!is_device_address(ptr))
		return kInvalidValue;
	// Synchronous memory operations are all this driver has.
	return attribute == kAttrSyncMemops ? kSuccess : kInvalidValue;
}

STANDIN_EXPORT CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t bytes)
{
	if (CUresult r = injected_fault("cuMemcpy"))
		return r;
	return copy_unified(dst, src, bytes);
}

STANDIN_EXPORT size_t orvex_testbed_cuda_bytes_allocated(void)
{
	return memory().allocated();
}

STANDIN_EXPORT void orvex_testbed_cuda_on_copy_to_device(void (*fn)(void *), void *arg)
{
	copy_hook_arg.store(arg);
	copy_hook.store(fn);
}
