// Shared pieces of the transport tests: a file with a known pattern, stand-in
// device memory, I/O vectors, and the device image a read must leave.
#pragma once

#include <atomic>
#include <memory>

#include <cstdlib>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvex_extra.h"
#include "standin_cuda_api.h"
#include "orvex_testbed.h"
#include "test_support.h"

namespace transport_test {

size_t page_size();

// Prepares the file table once per process and resets every stand-in.
void reset_platform();

// Makes the stand-in cuFile report version 2.17, poll threshold 4,
// max_direct_io_size 16384, these three flag sets, and the values 5 to 9
// for the five remaining fields in their order.
void set_sample_properties(unsigned int status_flags, unsigned int control_flags,
                           unsigned int feature_flags);

// A file whose byte at offset i is pattern_byte(i).
uint8_t pattern_byte(uint64_t offset);

class PatternFile
{
public:
	PatternFile(const orvex_test::TempDir &dir, const std::string &name, size_t size);
	const std::string &path() const { return path_; }
	size_t size() const { return size_; }

private:
	std::string path_;
	size_t size_;
};

inline constexpr uint8_t kSentinel = 0xEE;

// Stand-in device memory, filled with kSentinel.
class DeviceBuffer
{
public:
	explicit DeviceBuffer(size_t size);
	~DeviceBuffer();
	DeviceBuffer(const DeviceBuffer &) = delete;
	DeviceBuffer &operator=(const DeviceBuffer &) = delete;

	CUdeviceptr ptr() const { return ptr_; }
	size_t size() const { return size_; }
	void fill_sentinel();
	std::vector<uint8_t> read_back() const;

private:
	CUdeviceptr ptr_ = 0;
	size_t size_;
};

class Stream
{
public:
	Stream();
	~Stream();
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;
	CUstream get() const { return stream_; }
	void synchronize() const;

private:
	CUstream stream_ = nullptr;
};

// An IoVector in its binding layout.
class IoVec
{
public:
	IoVec(std::initializer_list<IoChunk> chunks);
	explicit IoVec(const std::vector<IoChunk> &chunks);
	const IoVector *get() const { return reinterpret_cast<const IoVector *>(words_.data()); }
	const std::vector<IoChunk> &chunks() const { return chunks_; }

private:
	std::vector<IoChunk> chunks_;
	std::vector<uint64_t> words_;
};

// How a transport treats the bytes of a chunk past the end of the file.
enum class PastEof { Untouched, Unspecified };

// Checks the device image after a read of `file` with `vec` at
// `request_offset`: every chunk's file bytes at its destination, and
// kSentinel everywhere else (except past-EOF bytes a driver may fill).
::testing::AssertionResult device_holds(const DeviceBuffer &dev, const PatternFile &file,
                                        const IoVec &vec, uint64_t request_offset,
                                        PastEof past_eof = PastEof::Untouched);

// Pages the readers count: chunks starting before the end of the file, in
// full (all chunks when `all` is set, as the kernel driver counts them).
uint32_t counted_pages(const PatternFile &file, const IoVec &vec, bool all = false);

// Reports made on a stream's driver thread: a host function enqueued first
// installs a capturing callback there.
class DriverThreadReports
{
public:
	explicit DriverThreadReports(CUstream stream);
	~DriverThreadReports();
	std::vector<orvex_test::Report> reports() const;
	// True when every report arrived on a driver thread.
	bool all_on_driver_thread() const;

private:
	CUstream stream_;
};

// A host function that keeps its stream busy until released, so that work
// queued behind it (an asynchronous read holding its file record) waits.
// The destructor releases it and waits until the host function has left.
class StreamGate
{
public:
	explicit StreamGate(CUstream stream);
	~StreamGate();
	StreamGate(const StreamGate &) = delete;
	StreamGate &operator=(const StreamGate &) = delete;
	void release() { open_.store(true); }

private:
	static void wait_open(void *arg);
	std::atomic<bool> open_{false};
	std::atomic<bool> left_{false};
};

// Creates "proc/nvme-vorna" under a temporary root and points
// ORVEX_EXTRA_FSROOT at it for the scope.
class NvmeVornaRoot
{
public:
	NvmeVornaRoot();
	const std::string &path() const { return root_.path(); }

private:
	orvex_test::TempDir root_;
	std::optional<orvex_test::ScopedEnv> env_;
};

// What one reader thread of the concurrency tests holds: its destination
// memory, stream, kernel-driver mapping and bounce buffer.
struct Worker
{
	static constexpr size_t kBufferPages = 40;
	static constexpr size_t kHostBufferSize = 1 << 20;

	DeviceBuffer dev{kBufferPages * page_size()};
	Stream stream;
	uint64_t iomap_handle = 0;
	std::unique_ptr<void, decltype(&free)> host_buffer{aligned_alloc(4096, kHostBufferSize), free};
	long reads = 0;
};

// The readers of the concurrency tests.  start() opens both drivers and
// makes the workers, each with its memory mapped for both and its stream
// registered (call it under ASSERT_NO_FATAL_FAILURE); stop() lets go of
// them and closes both drivers.
struct WorkerPool
{
	std::vector<std::unique_ptr<Worker>> workers;

	void start(int count)
	{
		ASSERT_EQ(cufile__driver_open_v2(), 0);
		ASSERT_EQ(nvme_vorna__driver_open(), 0);
		for (int t = 0; t < count; t++)
		{
			auto w = std::make_unique<Worker>();
			ASSERT_EQ(cufile__map_gpu_memory_v2(w->dev.ptr(), w->dev.size()), 0);
			ASSERT_EQ(cufile__register_stream_v3(w->stream.get(), 0), 0);
			ASSERT_EQ(nvme_vorna__map_gpu_memory(w->dev.ptr(), w->dev.size(), &w->iomap_handle), 0);
			workers.push_back(std::move(w));
		}
	}

	void stop()
	{
		for (auto &w : workers)
		{
			cufile__deregister_stream_v3(w->stream.get());
			cufile__unmap_gpu_memory_v2(w->dev.ptr());
		}
		workers.clear();
		cufile__driver_close_v2();
		nvme_vorna__driver_close();
	}
};

// One read by a worker through transport 0 (cuFile), 1 (cuFile on the
// worker's stream, waited for), 2 (VFS fallback through its bounce buffer)
// or 3 (kernel driver).  *status is the stream read's status cell, 0 for the
// others.
inline int worker_read(Worker &w, int transport, const char *path, const IoVec &vec,
                       uint32_t *status, uint32_t *direct, uint32_t *vfs)
{
	*status = 0;
	switch (transport)
	{
		case 0:
			return cufile__read_file_iov_v3(path, w.dev.ptr(), 0, vec.get(), direct, vfs);
		case 1:
		{
			*status = 99;
			int rc = cufile__read_file_async_iov_v3(path, w.dev.ptr(), 0, vec.get(), w.stream.get(),
			                                        status, direct, vfs);
			w.stream.synchronize();
			return rc;
		}
		case 2:
			return vfs_fallback__read_file_iov(path, w.dev.ptr(), 0, w.host_buffer.get(),
			                                   Worker::kHostBufferSize, 0, vec.get(), direct, vfs);
		default:
			return nvme_vorna__read_file_iov(path, w.iomap_handle, 0, vec.get(), direct, vfs);
	}
}

// Four chunks of up to 5 pages, unsorted, some running past the end of the
// file, each at its own destination; chunk i draws on base + 7 i.
inline IoVec scattered_vector(uint32_t base, const PatternFile &file)
{
	uint32_t file_pages = static_cast<uint32_t>(file.size() / page_size());
	std::vector<IoChunk> chunks;
	for (uint32_t i = 0; i < 4; i++)
	{
		uint32_t s = base + i * 7;
		chunks.push_back({(6 - 2 * i) * 5 * page_size(), s % (file_pages + 1), 1 + s % 5});
	}
	return IoVec(chunks);
}

} // namespace transport_test
