// The kernel NVMe driver transport's life cycle: opening its control file
// and mapping GPU memory for it.
#include "gpudirect/nvme_vorna_driver.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "gpudirect/nvme_vorna_abi.h"
#include "gpudirect/devptr.h"
#include "misc/ereport.h"
#include "misc/owners.h"
#include "misc/platform_root.h"

namespace {

// Set while no reads are in flight; atomic so that a reader on another
// thread never sees a torn or stale-cached value.
std::atomic<int> driver_fd{-1};

} // namespace

namespace orvex {

int nvme_vorna_driver_fd() noexcept
{
	return driver_fd.load(std::memory_order_acquire);
}

int nvme_vorna_command(unsigned long request, void *record) noexcept
{
	int fd = nvme_vorna_driver_fd();
	if (fd < 0)
	{
		errno = EBADF;
		return -1;
	}
	return ioctl(fd, request, record);
}

} // namespace orvex

ORVEX_EXPORT int nvme_vorna__driver_open(void)
{
	orvex::ReportScope report_scope;
	if (driver_fd.load(std::memory_order_acquire) < 0)
	{
		orvex::PlatformPathBuf<PATH_MAX> path;
		orvex::UniqueFd fd;
		if (!ORVEX_PLATFORM_PATH(path, "%s", orvex::nvme_vorna::kControlFile))
			errno = ENAMETOOLONG;
		else
			fd.reset(open(path.str, O_RDONLY | O_CLOEXEC));
		if (!fd)
		{
			ORVEX_ERROR("failed on open('%s'): %m", path.str);
			return -1;
		}
		// Two host threads racing here must not leak a descriptor: the
		// loser closes its own.
		int expected = -1;
		if (driver_fd.compare_exchange_strong(expected, fd.get(), std::memory_order_acq_rel))
			fd.release();
	}
	ORVEX_INFO("nvme_vorna: driver opened");
	return 0;
}

ORVEX_EXPORT int nvme_vorna__driver_close(void)
{
	orvex::ReportScope report_scope;
	orvex::UniqueFd closing(driver_fd.exchange(-1, std::memory_order_acq_rel));
	ORVEX_INFO("nvme_vorna: driver closed");
	return 0;
}

ORVEX_EXPORT int nvme_vorna__map_gpu_memory(orvex_devptr_t devptr, size_t length,
                                            uint64_t *p_iomap_handle)
{
	orvex::ReportScope report_scope;
	orvex::nvme_vorna::MapGpuMemory cmd = {};
	cmd.vaddress = devptr;
	cmd.length = length;

	if (orvex::nvme_vorna_command(orvex::nvme_vorna::MAP_GPU_MEMORY, &cmd) != 0)
	{
		ORVEX_ERROR("nvme_vorna: failed on MAP_GPU_MEMORY (%p-%p)",
		            orvex::devptr_as_pointer(devptr), orvex::devptr_as_pointer(devptr + length));
		return -1;
	}
	if (p_iomap_handle)
		*p_iomap_handle = cmd.iomap_handle;
	ORVEX_INFO("nvme_vorna: device memory %p-%p was mapped",
	           orvex::devptr_as_pointer(devptr), orvex::devptr_as_pointer(devptr + length));
	return 0;
}

// Mappings live as long as the driver's descriptor; nothing to tell it here.
ORVEX_EXPORT int nvme_vorna__unmap_gpu_memory(uint64_t)
{
	orvex::ReportScope report_scope;
	return 0;
}
