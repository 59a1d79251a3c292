// The CUDA driver calls the tool makes itself (context, device memory,
// streams), looked up in the driver the tool loaded.  Device memory is an
// RAII buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvex_extra.h"

namespace cli {

struct Library;

class CudaDriver
{
public:
	// Initialises the driver and makes device 0's primary context current.
	explicit CudaDriver(const Library &lib);

	orvex_devptr_t alloc(size_t bytes) const;
	void free(orvex_devptr_t ptr) const noexcept;
	void fill(orvex_devptr_t ptr, unsigned char byte, size_t bytes) const;
	void copy_to_host(void *dst, orvex_devptr_t src, size_t bytes) const;
	CUstream_st *create_stream() const;
	void destroy_stream(CUstream_st *stream) const noexcept;
	void synchronize(CUstream_st *stream) const;

private:
	void *handle_;
	void *sym(const char *name, bool required = true) const;
	void check(int result, const char *call) const;
};

class DeviceBuffer
{
public:
	DeviceBuffer(const CudaDriver &cuda, size_t bytes)
	    : cuda_(cuda), bytes_(bytes), ptr_(cuda.alloc(bytes))
	{
	}
	~DeviceBuffer() { cuda_.free(ptr_); }
	DeviceBuffer(const DeviceBuffer &) = delete;
	DeviceBuffer &operator=(const DeviceBuffer &) = delete;
	orvex_devptr_t ptr() const { return ptr_; }
	size_t size() const { return bytes_; }

private:
	const CudaDriver &cuda_;
	size_t bytes_;
	orvex_devptr_t ptr_;
};

} // namespace cli
