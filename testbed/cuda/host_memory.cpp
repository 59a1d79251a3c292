// Stand-in CUDA driver: pinned host memory, allocated by the driver or
// registered by the caller.  Host memory is already where the "GPU" reads
// it, so pinning only records the range; device and host share one address
// space, so a pinned range's device address is its host address.
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/export.h"
#include "cuda_internal.h"

namespace standin_cuda {
namespace {

// Value stored for each pinned range. The map key holds the base address.
struct PinnedRange
{
	size_t size;
	bool allocated; // by the driver (freed with cuMemFreeHost)
};

// Mutex-guarded registry of pinned ranges, sorted by base so that containment and overlap checks
// are map lookups. Driver allocations and caller registrations share it, so neither kind may
// overlap the other.
class PinnedHost
{
public:
	CUresult add(void *base, size_t size, bool allocated)
	{
		std::lock_guard lock(mutex_);
		auto key = reinterpret_cast<uintptr_t>(base);
		auto it = containing(key);
		// Refuses a base inside an existing range and a range that would run into the next one.
		// With [0x1000, 0x2000) pinned, adding base 0x800 with size 0x1000 fails, because 0x1000 -
		// 0x800 < 0x1000.
		if (it != ranges_.end() || overlaps_next(key, size))
			return kHostMemoryAlreadyRegistered;
		ranges_.emplace(key, PinnedRange{size, allocated});
		return kSuccess;
	}

	CUresult remove(void *base, bool allocated)
	{
		std::lock_guard lock(mutex_);
		auto it = ranges_.find(reinterpret_cast<uintptr_t>(base));
		// Matches only exact bases of the same kind. cuMemFreeHost cannot free a registered range,
		// and cuMemHostUnregister cannot drop a driver allocation.
		if (it == ranges_.end() || it->second.allocated != allocated)
			return allocated ? kInvalidValue : kHostMemoryNotRegistered;
		ranges_.erase(it);
		return kSuccess;
	}

	bool contains(uintptr_t address)
	{
		std::lock_guard lock(mutex_);
		return containing(address) != ranges_.end();
	}

private:
	static constexpr CUresult kHostMemoryAlreadyRegistered = 712;
	static constexpr CUresult kHostMemoryNotRegistered = 713;

	std::map<uintptr_t, PinnedRange>::iterator containing(uintptr_t address)
	{
		// Steps back to the last range starting at or below address. The unsigned subtraction then
		// tests first <= address < first + size: for a range at 0x1000 of size 0x100, 0x10ff is
		// inside and 0x1100 is not.
		auto it = ranges_.upper_bound(address);
		if (it == ranges_.begin())
			return ranges_.end();
		--it;
		return address - it->first < it->second.size ? it : ranges_.end();
	}

	bool overlaps_next(uintptr_t base, size_t size)
	{
		auto it = ranges_.upper_bound(base);
		// Only the next higher range needs checking, because stored ranges never overlap one
		// another.
		return it != ranges_.end() && it->first - base < size;
	}

	std::mutex mutex_;
	std::map<uintptr_t, PinnedRange> ranges_;
};

PinnedHost &pinned()
{
	static auto *instance = new PinnedHost;
	return *instance;
}

CUresult allocate_host(const char *entry_point, void **pp, size_t bytes)
{
	if (CUresult r = injected_fault(entry_point))
		return r;
	if (!pp || bytes == 0)
		return kInvalidValue;
	// Rounds the size up to a multiple of the 4096 alignment, as aligned_alloc requires. A
	// 5000-byte request allocates 8192 bytes, but only 5000 are recorded as pinned.
	void *p = aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
	if (!p)
		return kOutOfMemory;
	// If recording fails, the block is freed and *pp is left untouched.
	if (CUresult r = pinned().add(p, bytes, true)) {
		free(p);
		return r;
	}
	*pp = p;
	return kSuccess;
}

} // namespace

bool is_pinned_host(CUdeviceptr address)
{
	return pinned().contains(address);
}

} // namespace standin_cuda

using namespace standin_cuda;

STANDIN_EXPORT CUresult cuMemAllocHost_v2(void **pp, size_t bytes)
{
	return allocate_host("cuMemAllocHost_v2", pp, bytes);
}

STANDIN_EXPORT CUresult cuMemHostAlloc(void **pp, size_t bytes, unsigned int)
{
	return allocate_host("cuMemHostAlloc", pp, bytes);
}

STANDIN_EXPORT CUresult cuMemFreeHost(void *p)
{
	if (CUresult r = injected_fault("cuMemFreeHost"))
		return r;
	// free runs only after removal succeeds, so unknown pointers never reach it.
	if (CUresult r = pinned().remove(p, true))
		return r;
	free(p);
	return kSuccess;
}

STANDIN_EXPORT CUresult cuMemHostRegister_v2(void *p, size_t bytes, unsigned int flags)
{
	if (CUresult r = injected_fault("cuMemHostRegister_v2"))
		return r;
	// Portable, device-mapped, I/O memory, read-only.
	constexpr unsigned int kKnownFlags = 0x0f;
	if (!p || bytes == 0 || (flags & ~kKnownFlags))
		return kInvalidValue;
	return pinned().add(p, bytes, false);
}

STANDIN_EXPORT CUresult cuMemHostUnregister(void *p)
{
	if (CUresult r = injected_fault("cuMemHostUnregister"))
		return r;
	return pinned().remove(p, false);
}

STANDIN_EXPORT CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr *dptr, void *p, unsigned int flags)
{
	if (CUresult r = injected_fault("cuMemHostGetDevicePointer_v2"))
		return r;
	// p may lie anywhere inside a pinned range, not only at its base. The device address returned
	// is the same number as p.
	if (!dptr || flags != 0 || !pinned().contains(reinterpret_cast<uintptr_t>(p)))
		return kInvalidValue;
	*dptr = reinterpret_cast<uintptr_t>(p);
	return kSuccess;
}
