// Stand-in cuFile: registration of file handles, device buffers and
// streams.  Buffers are checked against the CUDA driver's allocations.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/export.h"
#include "cufile_state.h"
#include "orvex_testbed.h"

using namespace standin_cufile;

namespace {

// Why a descriptor cannot serve direct reads, or kSuccess.
int refuse_descriptor(int fd)
{
	// Checks run in order and the first that applies is returned: unreadable descriptor,
	// non-regular file, write-only access, missing O_DIRECT; e.g. a write-only pipe reports
	// kUnsupportedFileType.
	int flags = fcntl(fd, F_GETFL);
	struct stat st;
	if (flags < 0 || fstat(fd, &st) != 0)
		return kFileAccessError;
	if (!S_ISREG(st.st_mode))
		return kUnsupportedFileType;
	if ((flags & O_ACCMODE) == O_WRONLY)
		return kUnsupportedOpenFlags;
	if (!(flags & O_DIRECT))
		return kDirectIoNotSet;
	return kSuccess;
}

} // namespace

STANDIN_EXPORT CUfileError_t cuFileHandleRegister(CUfileHandle_t *fh, CUfileDescr_t *descr)
{
	// Cleared first, so any failure, injected faults included, leaves a null handle when fh is
	// given.
	if (fh)
		*fh = nullptr;
	if (auto fault = enter("cuFileHandleRegister"))
		return *fault;
	constexpr int kOpaqueFd = 1;
	if (!fh || !descr || descr->type != kOpaqueFd)
		return status(kInvalidValue);
	int fd = descr->handle.fd;
	// The descriptor is examined before the open check, so a bad descriptor reports its own status
	// even while the driver is closed.
	if (int refused = refuse_descriptor(fd))
		return status(refused);
	Driver &d = driver();
	void (*hook)(int, void *);
	void *hook_arg;
	{
		std::lock_guard lock(d.mutex);
		if (!d.open)
			return status(kDriverNotInitialized);
		// A descriptor already held by any handle is refused, so each fd has at most one handle.
		for (const auto &[handle, file] : d.handles)
			if (file.fd == fd)
				return status(kHandleAlreadyRegistered);
		auto handle = reinterpret_cast<CUfileHandle_t>(d.next_handle);
		// Handles step by 16; e.g. the first is 0xcf11e000 and the second 0xcf11e010, and
		// deregistration never rewinds the counter.
		d.next_handle += 16;
		d.handles.emplace(handle, FileHandle{fd});
		*fh = handle;
		// The hook is copied under the lock and called after the lock is released, so it may call
		// back into cuFile without deadlocking on the driver mutex.
		hook = d.on_register;
		hook_arg = d.on_register_arg;
	}
	if (hook)
		hook(fd, hook_arg);
	return status(kSuccess);
}

STANDIN_EXPORT void cuFileHandleDeregister(CUfileHandle_t fh)
{
	// Any injected fault is dropped because nothing is returned; the call is still counted, and an
	// unknown handle is ignored.
	enter("cuFileHandleDeregister");
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	d.handles.erase(fh);
}

STANDIN_EXPORT CUfileError_t cuFileBufRegister(const void *buf_base, size_t length, int)
{
	if (auto fault = enter("cuFileBufRegister"))
		return *fault;
	auto base = reinterpret_cast<CUdeviceptr>(buf_base);
	CUdeviceptr alloc_base;
	size_t alloc_size;
	if (length == 0)
		return status(kInvalidValue);
	if (cuMemGetAddressRange_v2(&alloc_base, &alloc_size, base) != 0)
		return status(kInvalidDevicePointer);
	// The range must end inside the allocation holding base; e.g. base 0x100 bytes into a
	// 0x1000-byte allocation allows lengths up to 0xf00.
	if (length > alloc_base + alloc_size - base)
		return status(kPointerRangeExceeded);
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	if (!d.open)
		return status(kDriverNotInitialized);
	// Only an exact base counts as a duplicate; overlapping registrations at different bases are
	// both kept.
	if (!d.buffers.emplace(base, length).second)
		return status(kAlreadyRegistered);
	return status(kSuccess);
}

STANDIN_EXPORT CUfileError_t cuFileBufDeregister(const void *buf_base)
{
	if (auto fault = enter("cuFileBufDeregister"))
		return *fault;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	if (d.buffers.erase(reinterpret_cast<CUdeviceptr>(buf_base)) == 0)
		return status(kPointerLookupFailure);
	return status(kSuccess);
}

// Registering a stream promises fixed request parameters; of the promises
// only page-aligned inputs is checked (at submission), and reads need no
// registered stream.
STANDIN_EXPORT CUfileError_t cuFileStreamRegister(CUstream stream, unsigned int flags)
{
	if (auto fault = enter("cuFileStreamRegister"))
		return *fault;
	// Only the low four bits are accepted; of them the read path checks just 8, page-aligned
	// inputs.
	constexpr unsigned int kKnownFlags = 0xf;
	if (flags & ~kKnownFlags)
		return status(kInvalidValue);
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	if (!d.open)
		return status(kDriverNotInitialized);
	// Registering again replaces the flags instead of failing.
	d.streams[stream] = flags;
	return status(kSuccess);
}

STANDIN_EXPORT CUfileError_t cuFileStreamDeregister(CUstream stream)
{
	if (auto fault = enter("cuFileStreamDeregister"))
		return *fault;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	// Works with the driver closed; an unknown stream reports kInvalidValue.
	if (d.streams.erase(stream) == 0)
		return status(kInvalidValue);
	return status(kSuccess);
}

STANDIN_EXPORT int orvex_testbed_cufile_registered_handles(void)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return static_cast<int>(d.handles.size());
}

STANDIN_EXPORT int orvex_testbed_cufile_registered_buffers(void)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return static_cast<int>(d.buffers.size());
}

STANDIN_EXPORT int orvex_testbed_cufile_registered_streams(void)
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return static_cast<int>(d.streams.size());
}
