// The cuFile transport's life cycle: driver open and close, registration of
// GPU buffers and of CUDA streams.
#include "gpudirect/cufile_driver.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "gpudirect/cufile_api.h"
#include "gpudirect/cufile_status.h"
#include "gpudirect/devptr.h"
#include "gpudirect/stream_flags.h"
#include "misc/ereport.h"

namespace {

// Saved at driver open; the host opens and closes transports while no reads
// are in flight, so only the field the readers take needs to be atomic.
CUfileDrvProps_t saved_props;
std::atomic<uint64_t> saved_max_request_bytes{0};

inline bool failed(CUfileError_t st) noexcept { return st.err != CU_FILE_SUCCESS; }

uint64_t request_bytes_of(const CUfileDrvProps_t &props) noexcept
{
	uint64_t kib = props.nvfs.max_direct_io_size;
	// A limit too large to express in bytes is no limit at all.
	return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
}

void report_properties(const CUfileDrvProps_t &p) noexcept
{
	ORVEX_INFO_AS("cufile__driver_open_v2",
	              "cufile::{ nvfs.major_version = %u, nvfs.minor_version = %u, "
	              "nvfs.poll_thresh_size = %zu, nvfs.max_direct_io_size = %zu, "
	              "nvfs.dstatusflags = %u, nvfs.dcontrolflags = %u, fflags = %u, "
	              "max_device_cache_size = %u, per_buffer_cache_size = %u, "
	              "max_device_pinned_mem_size = %u, max_batch_io_size = %u, "
	              "max_batch_io_timeout_msecs = %u }",
	              p.nvfs.major_version, p.nvfs.minor_version,
	              p.nvfs.poll_thresh_size, p.nvfs.max_direct_io_size,
	              p.nvfs.dstatusflags, p.nvfs.dcontrolflags, p.fflags,
	              p.max_device_cache_size, p.per_buffer_cache_size,
	              p.max_device_pinned_mem_size, p.max_batch_io_size,
	              p.max_batch_io_timeout_msecs);
}

} // namespace

namespace orvex {

uint64_t cufile_max_request_bytes() noexcept
{
	return saved_max_request_bytes.load(std::memory_order_relaxed);
}

} // namespace orvex

// The cuFile failure results are the status code itself: non-zero, and what
// the host would look up in cuFile's documentation.
ORVEX_EXPORT int cufile__driver_open_v2(void)
{
	orvex::ReportScope report_scope;
	CUfileError_t st = cuFileDriverOpen();
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileDriverOpen");
		return st.err;
	}
	// Read into a local copy: a failed read leaves the saved block as it was.
	CUfileDrvProps_t props;
	memset(&props, 0, sizeof(props));
	st = cuFileDriverGetProperties(&props);
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileDriverGetProperties");
		return st.err;
	}
	saved_props = props;
	saved_max_request_bytes.store(request_bytes_of(props), std::memory_order_relaxed);

	report_properties(saved_props);
	if (saved_props.fflags & CU_FILE_PARALLEL_IO_SUPPORTED)
		ORVEX_NOTICE("cufile::execution.parallel_io is enabled, but we don't recommend "
		             "to use parallel-i/o feature of cuFile (enabled by default). "
		             "Please edit '/etc/cufile.json' and restart PostgreSQL.");
	return 0;
}

ORVEX_EXPORT int cufile__driver_close_v2(void)
{
	orvex::ReportScope report_scope;
	CUfileError_t st = cuFileDriverClose_v2();
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileDriverClose");
		return st.err;
	}
	ORVEX_INFO("cufile: driver closed");
	return 0;
}

ORVEX_EXPORT int cufile__map_gpu_memory_v2(orvex_devptr_t devptr, size_t length)
{
	orvex::ReportScope report_scope;
	CUfileError_t st = cuFileBufRegister(orvex::devptr_as_pointer(devptr), length, 0);
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "cufile: failed on cuFileBufRegister");
		return st.err;
	}
	ORVEX_INFO("cufile: device memory %p-%p was registered",
	           orvex::devptr_as_pointer(devptr), orvex::devptr_as_pointer(devptr + length));
	return 0;
}

ORVEX_EXPORT int cufile__unmap_gpu_memory_v2(orvex_devptr_t devptr)
{
	orvex::ReportScope report_scope;
	CUfileError_t st = cuFileBufDeregister(orvex::devptr_as_pointer(devptr));
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileBufDeregister");
		return st.err;
	}
	ORVEX_INFO("cufile: device memory at %p was unregistered", orvex::devptr_as_pointer(devptr));
	return 0;
}

ORVEX_EXPORT int cufile__register_stream_v3(CUstream stream, unsigned int flags)
{
	orvex::ReportScope report_scope;
	// Remembered first: once cuFile knows the stream, a read on it may start.
	unsigned int previous = orvex::stream_flags_of(stream);
	if (!orvex::stream_flags_remember(stream, flags))
	{
		errno = ENOMEM;
		ORVEX_ERROR("out of memory");
		return CU_FILE_NO_MEMORY;
	}
	CUfileError_t st = cuFileStreamRegister(stream, flags);
	if (failed(st))
	{
		if (previous)
			orvex::stream_flags_remember(stream, previous); // the entry exists: no allocation
		else
			orvex::stream_flags_forget(stream);
		ORVEX_CUFILE_ERROR(st, "failed on cuFileStreamRegister");
		return st.err;
	}
	ORVEX_INFO("cufile: CUDA stream registered");
	return 0;
}

ORVEX_EXPORT int cufile__deregister_stream_v3(CUstream stream)
{
	orvex::ReportScope report_scope;
	CUfileError_t st = cuFileStreamDeregister(stream);
	if (failed(st))
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileStreamDeregister");
		return st.err;
	}
	orvex::stream_flags_forget(stream);
	ORVEX_INFO("cufile: CUDA stream deregistered");
	return 0;
}
