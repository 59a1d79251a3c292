// The stand-in cuFile's process-wide state and its per-call bookkeeping.
#include "cufile_state.h"

namespace standin_cufile {

Driver &driver()
{
	// Never destroyed: stream threads may still read while the process exits.
	static Driver *instance = [] {
		auto *d = new Driver;
		d->props = default_properties();
		return d;
	}();
	return *instance;
}

CUfileDrvProps_t default_properties()
{
	CUfileDrvProps_t p{};
	p.nvfs.major_version = 2;
	p.nvfs.minor_version = 17;
	p.nvfs.poll_thresh_size = 4;
	p.nvfs.max_direct_io_size = 16384;
	p.nvfs.dstatusflags = 1u << 4; // NVME
	p.nvfs.dcontrolflags = 0;
	p.fflags = 1u << 2; // STREAMS
	p.max_device_cache_size = 131072;
	p.per_buffer_cache_size = 1024;
	p.max_device_pinned_mem_size = 33554432;
	p.max_batch_io_size = 128;
	p.max_batch_io_timeout_msecs = 5;
	return p;
}

std::optional<CUfileError_t> enter(const char *entry_point)
{
	Driver &d = driver();
	{
		std::lock_guard lock(d.mutex);
		auto it = d.calls.find(entry_point);
		if (it == d.calls.end())
			it = d.calls.emplace(entry_point, 0).first;
		++it->second;
	}
	return d.faults.next(entry_point);
}

bool driver_is_open()
{
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	return d.open;
}

} // namespace standin_cufile
