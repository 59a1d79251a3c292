// The VFS fallback read: exactly the file's bytes at every chunk's
// destination, clipping, skipping and page counts, and its failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "gpudirect/cufile_api.h"
#include "gpudirect/fallback_read.h"
#include "gpudirect/file_table.h"
#include "orvex_testbed.h"
#include "standin_cuda_api.h"
#include "test_support.h"

using orvex::CuFileDesc;
using orvex_test::ReportCapture;
using orvex_test::TempDir;
using orvex_test::count_open_fds;
using orvex_test::take_error;

namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
constexpr unsigned char kUntouched = 0xa5;

// Device memory of the stand-in driver, filled with kUntouched.
class DeviceBuffer
{
public:
	explicit DeviceBuffer(size_t size) : size_(size)
	{
		EXPECT_EQ(cuMemAlloc_v2(&base_, size), 0);
		EXPECT_EQ(cuMemsetD8_v2(base_, kUntouched, size), 0);
	}
	~DeviceBuffer() { cuMemFree_v2(base_); }
	DeviceBuffer(const DeviceBuffer &) = delete;
	DeviceBuffer &operator=(const DeviceBuffer &) = delete;

	CUdeviceptr base() const { return base_; }
	std::string contents() const
	{
		std::string out(size_, '\0');
		EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), base_, size_), 0);
		return out;
	}

private:
	CUdeviceptr base_ = 0;
	size_t size_;
};

// An IoVector with its chunks, in the binding layout.
class Request
{
public:
	Request(std::initializer_list<IoChunk> chunks)
		: storage_((sizeof(IoVector) + chunks.size() * sizeof(IoChunk)) / sizeof(uint64_t) + 1)
	{
		iov()->chunk_count = static_cast<uint32_t>(chunks.size());
		std::copy(chunks.begin(), chunks.end(), iov()->chunks);
	}
	IoVector *iov() { return reinterpret_cast<IoVector *>(storage_.data()); }

private:
	std::vector<uint64_t> storage_;
};

// Bytes that differ from page to page and from their neighbours, made a
// word at a time (the large cases run under sanitizers too).
std::string pattern(size_t size)
{
	std::string s(size + sizeof(uint64_t), '\0');
	uint64_t x = 12345;
	for (size_t i = 0; i < size; i += sizeof(x))
	{
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		uint64_t word = x ^ (x >> 29);
		memcpy(&s[i], &word, sizeof(word));
	}
	s.resize(size);
	return s;
}

// What the device must hold after reading file content through the chunks.
std::string expected_image(size_t device_size, const std::string &content,
                           uint64_t request_offset, const IoVector *iov)
{
	std::string image(device_size, static_cast<char>(kUntouched));
	for (uint32_t i = 0; i < iov->chunk_count; i++)
	{
		const IoChunk &c = iov->chunks[i];
		uint64_t pos = c.first_page * kPage;
		if (pos >= content.size())
			continue;
		uint64_t len = std::min<uint64_t>(c.num_pages * kPage, content.size() - pos);
		image.replace(request_offset + c.dest_offset, len, content, pos, len);
	}
	return image;
}

std::string as_pointer_text(CUdeviceptr addr)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void *>(addr));
	return buf;
}

class FallbackRead : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(gpudirect__driver_init_v2(), 0);
		orvex_testbed_cuda_reset();
		orvex_testbed_cufile_reset();
		fds_at_start_ = count_open_fds();
	}
	void TearDown() override
	{
		orvex_testbed_cuda_reset();
		orvex_testbed_cufile_reset();
		EXPECT_EQ(count_open_fds(), fds_at_start_);
	}

	// Reads through the exported call with a host buffer of the given size.
	int read(const std::string &path, const DeviceBuffer &dev, uint64_t request_offset,
	         size_t host_buffer_sz, IoVector *iov)
	{
		auto buffer = std::make_unique_for_overwrite<char[]>(host_buffer_sz);
		npages_direct_ = npages_vfs_ = 0xdead;
		return vfs_fallback__read_file_iov(path.c_str(), dev.base(),
		                                   static_cast<off_t>(request_offset),
		                                   buffer.get(), host_buffer_sz, 0, iov,
		                                   &npages_direct_, &npages_vfs_);
	}

	TempDir dir_;
	int fds_at_start_ = 0;
	uint32_t npages_direct_ = 0, npages_vfs_ = 0;
};

TEST_F(FallbackRead, PutsExactlyTheFileBytesAtEveryDestination)
{
	const uint32_t P = static_cast<uint32_t>(kPage);
	// 10 pages and a bit: the last page is partial.
	const std::string content = pattern(10 * kPage + 123);
	const std::string path = dir_.write_file("data", content);

	struct Case
	{
		const char *name;
		uint64_t request_offset;
		Request request;
		uint32_t pages_counted;
	} cases[] = {
		{"whole file, last page clipped", 0, {{0, 0, 11}}, 11},
		{"unsorted and apart", 1000,
		 {{5 * P, 3, 2}, {0, 7, 1}, {9 * P + 7, 0, 1}, {2 * P, 9, 2}}, 6},
		// (2^32 / P + 2) pages would wrap to page 2 in 32-bit arithmetic.
		{"beyond the end is skipped, zero pages add nothing", 3,
		 {{0, 11, 1}, {P, uint32_t((1ull << 32) / P + 2), 2}, {2 * P, 2, 0}, {3 * P, 4, 1}}, 1},
		{"the same pages twice", 0, {{0, 1, 2}, {4 * P, 1, 2}}, 4},
	};
	const size_t device_size = 16 * kPage;
	for (size_t host_buffer_sz : {size_t(kPage), size_t(3 * kPage + 17), orvex::kFallbackBufferSize})
		for (auto &c : cases)
		{
			SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(host_buffer_sz));
			DeviceBuffer dev(device_size);
			ReportCapture cap(2);
			ASSERT_EQ(read(path, dev, c.request_offset, host_buffer_sz, c.request.iov()), 0)
				<< cap.dump();
			EXPECT_EQ(dev.contents(),
			          expected_image(device_size, content, c.request_offset, c.request.iov()));
			EXPECT_EQ(npages_direct_, 0u);
			EXPECT_EQ(npages_vfs_, c.pages_counted);
			// Counted pages, not copied bytes, make the size.
			std::string debug = "vfs-fallback: READ from '" + path + "' to " +
			                    as_pointer_text(dev.base() + c.request_offset) +
			                    " (sz=" + std::to_string(c.pages_counted * kPage) + ")";
			bool found = false;
			for (const auto &r : cap.at_level('D'))
				if (r.funcname == "__gpudirect__read_iov_fallback")
				{
					EXPECT_EQ(r.message, debug);
					found = true;
				}
			EXPECT_TRUE(found) << cap.dump();
		}
}

TEST_F(FallbackRead, ChunkAtTheExactEndIsSkippedAndOneAcrossItCountsWhole)
{
	const std::string content = pattern(8 * kPage);
	const std::string path = dir_.write_file("data", content);
	Request req{{0, 8, 1}, {kPage, 7, 2}};
	DeviceBuffer dev(4 * kPage);
	ASSERT_EQ(read(path, dev, 0, kPage, req.iov()), 0);
	EXPECT_EQ(dev.contents(), expected_image(4 * kPage, content, 0, req.iov()));
	EXPECT_EQ(npages_vfs_, 2u);
}

TEST_F(FallbackRead, LargeChunkThroughTheLibraryBuffer)
{
	// More than one 32 MiB buffer, and not a whole number of pages.
	const std::string content = pattern(orvex::kFallbackBufferSize + 4 * kPage + 5);
	const std::string path = dir_.write_file("big", content);
	const uint32_t pages = static_cast<uint32_t>(content.size() / kPage + 1);
	Request req{{kPage, 0, pages}};
	DeviceBuffer dev(content.size() + 2 * kPage);
	ASSERT_EQ(read(path, dev, 0, orvex::kFallbackBufferSize, req.iov()), 0);
	EXPECT_EQ(dev.contents(), expected_image(content.size() + 2 * kPage, content, 0, req.iov()));
	EXPECT_EQ(npages_vfs_, pages);
}

TEST_F(FallbackRead, OnePageBufferTakesOneCopyPerPage)
{
	const std::string path = dir_.write_file("data", pattern(16 * kPage));
	Request req{{0, 0, 16}};
	DeviceBuffer dev(16 * kPage);
	ReportCapture cap;
	// The 16th copy is made (and fails); a 17th is never asked for.
	orvex_testbed_cuda_fail("cuMemcpyHtoD_v2_ptds", 16, 1);
	EXPECT_EQ(read(path, dev, 0, kPage, req.iov()), -1);
	EXPECT_EQ(take_error().message, "failed on cuMemcpyHtoD");
	orvex_testbed_cuda_reset();
	orvex_testbed_cuda_fail("cuMemcpyHtoD_v2_ptds", 17, 1);
	EXPECT_EQ(read(path, dev, 0, kPage, req.iov()), 0) << cap.dump();
	EXPECT_EQ(npages_vfs_, 16u);
}

TEST_F(FallbackRead, EmptyRequestOpensNothing)
{
	Request req{};
	uint32_t direct = 7, vfs = 7;
	char buffer[16];
	errno = 0;
	EXPECT_EQ(vfs_fallback__read_file_iov((dir_.path() + "/missing").c_str(), 0, 0,
	                                      buffer, sizeof(buffer), 0, req.iov(), &direct, &vfs), 0);
	EXPECT_EQ(direct, 7u);
	EXPECT_EQ(vfs, 7u);
	EXPECT_EQ(take_error().errcode, 0);
}

TEST_F(FallbackRead, OutParametersAreOptional)
{
	const std::string path = dir_.write_file("data", pattern(kPage));
	Request req{{0, 0, 1}};
	DeviceBuffer dev(kPage);
	char buffer[64];
	EXPECT_EQ(vfs_fallback__read_file_iov(path.c_str(), dev.base(), 0, buffer, sizeof(buffer),
	                                      0, req.iov(), nullptr, nullptr), 0);
}

TEST_F(FallbackRead, BadArgumentsAreRefused)
{
	const std::string path = dir_.write_file("data", pattern(kPage));
	Request req{{0, 0, 1}};
	ReportCapture cap;
	char buffer[64];
	uint32_t direct = 7, vfs = 7;
	struct Case
	{
		const char *path;
		void *buffer;
		size_t size;
		IoVector *iov;
		int errcode;
		std::string message;
	} cases[] = {
		{path.c_str(), buffer, sizeof(buffer), nullptr, EINVAL, "no I/O vector given"},
		{path.c_str(), nullptr, sizeof(buffer), req.iov(), EINVAL, "no host buffer given"},
		{path.c_str(), buffer, 0, req.iov(), EINVAL, "no host buffer given"},
		{"/nonexistent/file", buffer, sizeof(buffer), req.iov(), ENOENT,
		 std::string("failed on stat('/nonexistent/file'): ") + strerror(ENOENT)},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.message);
		EXPECT_EQ(vfs_fallback__read_file_iov(c.path, 0, 0, c.buffer, c.size, 0, c.iov,
		                                      &direct, &vfs), -1);
		auto err = take_error();
		EXPECT_EQ(err.errcode, c.errcode);
		EXPECT_EQ(err.message, c.message);
		EXPECT_EQ(direct, 7u);
		EXPECT_EQ(vfs, 7u);
	}
}

// A reader holds the record, so later reads see the size recorded at its open.
class HeldRecord : public FallbackRead
{
protected:
	void hold(const std::string &path)
	{
		held_ = __gpudirect__open_file(path.c_str(), false);
		ASSERT_NE(held_, nullptr);
	}
	void TearDown() override
	{
		if (held_)
		{
			// Whatever the read did, the holder's reference is the only one.
			EXPECT_EQ(held_->refcnt, 1);
			__cufile__close_file(held_);
		}
		FallbackRead::TearDown();
	}
	CuFileDesc *held_ = nullptr;
};

TEST_F(HeldRecord, FileThatShrankFailsOnPread)
{
	const std::string path = dir_.write_file("data", pattern(4 * kPage));
	hold(path);
	ASSERT_EQ(truncate(path.c_str(), 2 * kPage), 0);
	Request req{{0, 0, 4}};
	DeviceBuffer dev(4 * kPage);
	ReportCapture cap;
	EXPECT_EQ(read(path, dev, 0, kPage, req.iov()), -1);
	auto err = take_error();
	EXPECT_EQ(err.message, std::string("failed on pread: ") + strerror(ENODATA));
	EXPECT_EQ(err.errcode, ENODATA);
	EXPECT_EQ(err.funcname, "__gpudirect__read_iov_fallback");
	// The pages before the end stay copied; the counts are not written.
	EXPECT_EQ(dev.contents().substr(0, 2 * kPage), pattern(4 * kPage).substr(0, 2 * kPage));
	EXPECT_EQ(npages_vfs_, 0xdeadu);
}

// The chunk reaches past the size recorded when the record was made: the
// read looks at the file again and copies what it holds now.
TEST_F(HeldRecord, FileThatGrewIsReadToItsNewEnd)
{
	const std::string content = pattern(3 * kPage);
	const std::string path = dir_.write_file("data", content.substr(0, kPage + 10));
	hold(path);
	dir_.write_file("data", content);
	Request req{{0, 0, 3}};
	DeviceBuffer dev(3 * kPage);
	ASSERT_EQ(read(path, dev, 0, kPage, req.iov()), 0);
	EXPECT_EQ(dev.contents(), content);
	EXPECT_EQ(npages_vfs_, 3u);
}

TEST_F(HeldRecord, DestinationOutsideTheAllocationIsRefused)
{
	const std::string content = pattern(2 * kPage);
	const std::string path = dir_.write_file("data", content);
	hold(path);
	// The second page would land past the end of the allocation.
	Request req{{3 * kPage, 0, 2}};
	DeviceBuffer dev(4 * kPage);
	ReportCapture cap;
	EXPECT_EQ(read(path, dev, 0, kPage, req.iov()), -1);
	auto err = take_error();
	EXPECT_EQ(err.message, "failed on cuMemcpyHtoD");
	EXPECT_EQ(err.funcname, "__gpudirect__read_iov_fallback");
	EXPECT_EQ(dev.contents().substr(3 * kPage), content.substr(0, kPage));
	EXPECT_EQ(npages_vfs_, 0xdeadu);
}

// A record registered with cuFile keeps O_DIRECT; the VFS read must still
// take any buffer, and must leave the record's descriptor as it was.
class RegisteredRecord : public HeldRecord
{
protected:
	void SetUp() override
	{
		HeldRecord::SetUp();
		ASSERT_EQ(cuFileDriverOpen().err, 0);
	}
	void TearDown() override
	{
		HeldRecord::TearDown();
		cuFileDriverClose_v2();
	}
};

TEST_F(RegisteredRecord, ReadsAnyBufferThroughABufferedDescriptor)
{
	const std::string content = pattern(5 * kPage + 77);
	const std::string path = dir_.write_file("data", content);
	hold(path);
	ASSERT_FALSE(held_->vfs_fallback);
	ASSERT_NE(held_->fhandle, nullptr);
	const int fds_held = count_open_fds();

	Request req{{100, 1, 5}, {7, 0, 1}};
	DeviceBuffer dev(8 * kPage);
	// Neither aligned nor a multiple of the block size.
	auto buffer = std::make_unique<char[]>(kPage + 100);
	uint32_t direct = 9, vfs = 9;
	ReportCapture cap;
	ASSERT_EQ(vfs_fallback__read_file_iov(path.c_str(), dev.base(), 0, buffer.get() + 1,
	                                      kPage + 33, 0, req.iov(), &direct, &vfs), 0)
		<< cap.dump();
	EXPECT_EQ(dev.contents(), expected_image(8 * kPage, content, 0, req.iov()));
	EXPECT_EQ(direct, 0u);
	EXPECT_EQ(vfs, 6u);
	EXPECT_NE(fcntl(held_->rawfd, F_GETFL) & O_DIRECT, 0);
	EXPECT_EQ(count_open_fds(), fds_held);
}

} // namespace
