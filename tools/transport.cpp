// Opening, using and closing one transport of the library.
#include "transport.h"

#include "loader.h"

namespace cli {

const std::vector<TransportKind> &all_transports()
{
	// This order is the order transport_from_name tries the names in.
	static const std::vector<TransportKind> kinds = {TransportKind::Vfs, TransportKind::Cufile,
	                                                 TransportKind::CufileAsync,
	                                                 TransportKind::NvmeVorna};
	return kinds;
}

const char *transport_name(TransportKind kind)
{
	switch (kind)
	{
		case TransportKind::Cufile: return "cufile";
		case TransportKind::CufileAsync: return "cufile_async";
		case TransportKind::NvmeVorna: return "nvme_vorna";
		case TransportKind::Vfs: return "vfs";
	}
	return "?";
}

TransportKind transport_from_name(const std::string &name)
{
	for (TransportKind k : all_transports())
		if (name == transport_name(k))
			return k;
	// The spelling of earlier versions of the tool.
	if (name == "cufile-async")
		return TransportKind::CufileAsync;
	// Nothing is returned after this call, so the function relies on usage_error not returning.
	usage_error("unknown transport '" + name + "' (cufile, cufile_async, nvme_vorna or vfs)");
}

void IoRequest::add(uint64_t dest_offset, uint32_t first_page, uint32_t num_pages)
{
	// storage_[0] holds the count, and each entry adds two words: the destination offset, then
	// num_pages in the high 32 bits and first_page in the low 32 bits. For example, add(4096, 10,
	// 3) appends 4096 and 0x30000000A, and the count goes from 0 to 1.
	storage_.push_back(dest_offset);
	storage_.push_back(uint64_t(num_pages) << 32 | first_page);
	// count() is read before this store, so count() + 1 includes the entry just appended.
	storage_[0] = count() + 1;
}

uint32_t IoRequest::count() const
{
	return uint32_t(storage_[0]);
}

// The VFS fallback's host buffer: as large as the library's own.
constexpr size_t VFS_BUFFER = 32 << 20;

TransportSession::TransportSession(const Library &lib, const CudaDriver &cuda, TransportKind kind,
                                   const DeviceBuffer &buffer)
    : lib_(lib), cuda_(cuda), kind_(kind), buffer_(buffer)
{
	// Each step sets its flag only after the library call succeeds. The destructor undoes only the
	// steps whose flags are set.
	switch (kind)
	{
		// VFS opens nothing and maps nothing; it only needs a host staging buffer.
		case TransportKind::Vfs: host_buffer_.resize(VFS_BUFFER); break;
		case TransportKind::Cufile:
		case TransportKind::CufileAsync:
			if (LIB_CALL(lib, cufile__driver_open_v2)() != 0)
				lib.failed("cufile__driver_open_v2");
			opened_ = true;
			if (LIB_CALL(lib, cufile__map_gpu_memory_v2)(buffer.ptr(), buffer.size()) != 0)
				lib.failed("cufile__map_gpu_memory_v2");
			mapped_ = true;
			if (kind == TransportKind::CufileAsync)
			{
				// Only the asynchronous kind creates a stream. The other kinds leave stream_ null,
				// so the destructor skips it.
				stream_ = cuda.create_stream();
				if (LIB_CALL(lib, cufile__register_stream_v3)(stream_, 0) != 0)
					lib.failed("cufile__register_stream_v3");
				stream_registered_ = true;
			}
			break;
		case TransportKind::NvmeVorna:
			if (LIB_CALL(lib, nvme_vorna__driver_open)() != 0)
				lib.failed("nvme_vorna__driver_open");
			opened_ = true;
			if (LIB_CALL(lib, nvme_vorna__map_gpu_memory)(buffer.ptr(), buffer.size(),
			                                              &iomap_handle_) != 0)
				lib.failed("nvme_vorna__map_gpu_memory");
			mapped_ = true;
			break;
	}
}

TransportSession::~TransportSession()
{
	// Teardown runs in reverse order of setup: the stream is deregistered before it is destroyed,
	// and memory is unmapped before the driver is closed.
	if (stream_registered_)
		lib_.cufile__deregister_stream_v3(stream_);
	if (stream_)
		cuda_.destroy_stream(stream_);
	if (kind_ == TransportKind::NvmeVorna)
	{
		if (mapped_)
			lib_.nvme_vorna__unmap_gpu_memory(iomap_handle_);
		if (opened_)
			lib_.nvme_vorna__driver_close();
	}
	else
	{
		if (mapped_)
			lib_.cufile__unmap_gpu_memory_v2(buffer_.ptr());
		if (opened_)
			lib_.cufile__driver_close_v2();
	}
}

PageCounts TransportSession::read(const std::string &path, const IoRequest &request)
{
	PageCounts n;
	const char *p = path.c_str();
	switch (kind_)
	{
		case TransportKind::Vfs:
			if (LIB_CALL(lib_, vfs_fallback__read_file_iov)(
			        p, buffer_.ptr(), 0, host_buffer_.data(), host_buffer_.size(), 0, request.get(),
			        &n.direct, &n.vfs) != 0)
				lib_.failed("vfs_fallback__read_file_iov");
			break;
		case TransportKind::Cufile:
			if (LIB_CALL(lib_, cufile__read_file_iov_v3)(p, buffer_.ptr(), 0, request.get(),
			                                             &n.direct, &n.vfs) != 0)
				lib_.failed("cufile__read_file_iov_v3");
			break;
		case TransportKind::NvmeVorna:
			if (LIB_CALL(lib_, nvme_vorna__read_file_iov)(p, iomap_handle_, 0, request.get(),
			                                              &n.direct, &n.vfs) != 0)
				lib_.failed("nvme_vorna__read_file_iov");
			break;
		case TransportKind::CufileAsync:
		{
			// The host function stores 0 or 7 once the stream has passed it.
			uint32_t status = 0xffffffff;
			// The status starts at a value the host function never stores. If it is still
			// untouched after a direct read, the check below therefore fails.
			if (LIB_CALL(lib_, cufile__read_file_async_iov_v3)(
			        p, buffer_.ptr(), 0, request.get(), stream_, &status, &n.direct, &n.vfs) != 0)
				lib_.failed("cufile__read_file_async_iov_v3");
			// The host function writes status only once the stream reaches it, and status lives in
			// this frame. The code must therefore synchronize before reading status and before
			// returning.
			cuda_.synchronize(stream_);
			// A file in VFS mode was read synchronously and never touches the cell.
			if (n.direct > 0 && status != 0)
				fail("the asynchronous read ended with status " + std::to_string(status));
			break;
		}
	}
	return n;
}

} // namespace cli
