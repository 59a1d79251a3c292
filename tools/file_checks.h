// The data file a read or benchmark works on: its size in pages, and the
// comparison of GPU memory with its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_driver.h"
#include "page_ranges.h"

namespace cli {

class DataFile
{
public:
	// Fails with one line when the file cannot be opened or is no regular file.
	explicit DataFile(const std::string &path);
	~DataFile();
	DataFile(const DataFile &) = delete;
	DataFile &operator=(const DataFile &) = delete;

	int64_t size() const { return size_; }
	uint64_t page_size() const { return page_size_; }
	uint64_t pages() const { return (uint64_t(size_) + page_size_ - 1) / page_size_; }
	int fd() const { return fd_; }

	// Compares the buffer, laid out range after range, with the file up to
	// its end; fails naming the first byte that differs.  Returns the bytes
	// compared.
	uint64_t verify(const CudaDriver &cuda, const DeviceBuffer &buffer,
	                const std::vector<PageRange> &ranges) const;

private:
	std::string path_;
	int fd_;
	int64_t size_;
	uint64_t page_size_;
};

} // namespace cli
