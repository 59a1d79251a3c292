// One transport opened for a GPU buffer the way a host does it (driver open,
// memory registration, stream registration), read requests through it, and
// the undoing of it all at the end of the scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_driver.h"

namespace cli {

enum class TransportKind
{
	Cufile,
	CufileAsync,
	NvmeVorna,
	Vfs
};

// The names the tool accepts (also "cufile-async"); fails with a usage
// error for any other.  transport_name() gives the one printed.
TransportKind transport_from_name(const std::string &name);
const char *transport_name(TransportKind kind);
const std::vector<TransportKind> &all_transports();

// An IoVector in one allocation, as the library takes it.
class IoRequest
{
public:
	void add(uint64_t dest_offset, uint32_t first_page, uint32_t num_pages);
	const IoVector *get() const { return reinterpret_cast<const IoVector *>(storage_.data()); }
	uint32_t count() const;

private:
	std::vector<uint64_t> storage_ = {0};
};

struct PageCounts
{
	uint32_t direct = 0, vfs = 0;
};

class TransportSession
{
public:
	TransportSession(const Library &lib, const CudaDriver &cuda, TransportKind kind,
	                 const DeviceBuffer &buffer);
	~TransportSession();
	TransportSession(const TransportSession &) = delete;
	TransportSession &operator=(const TransportSession &) = delete;

	// Reads into the buffer; fails (after the library's report) when the
	// request fails, including an asynchronous one.
	PageCounts read(const std::string &path, const IoRequest &request);

private:
	const Library &lib_;
	const CudaDriver &cuda_;
	TransportKind kind_;
	const DeviceBuffer &buffer_;
	bool opened_ = false, mapped_ = false;
	uint64_t iomap_handle_ = 0;
	CUstream_st *stream_ = nullptr;
	bool stream_registered_ = false;
	std::vector<char> host_buffer_;
};

} // namespace cli
