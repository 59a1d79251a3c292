// Every transport puts the file's bytes at each chunk's destination and
// counts pages as it should, for vectors of every shape.
#include "read_cases.h"
#include "transport_fixture.h"

#include <functional>

using namespace transport_test;

namespace {

// Fallback calls the cuFile entry point but makes handle registration fail, so the read goes
// through the VFS path.
enum class Transport { CufileSync, CufileStream, KernelDriver, Fallback };

// Supplies the parameter suffix in each test's name; unknown values get a fixed name.
std::string transport_name(const ::testing::TestParamInfo<Transport> &info)
{
	switch (info.param)
	{
		case Transport::CufileSync: return "CufileSync";
		case Transport::CufileStream: return "CufileStream";
		case Transport::KernelDriver: return "KernelDriver";
		case Transport::Fallback: return "Fallback";
	}
	return "unknown";
}

// Large enough for every destination the shared read cases use.
constexpr size_t kBufferPages = 64;

class TransportReads : public ::testing::TestWithParam<Transport>
{
protected:
	// The kernel driver is opened and mapped only for its own parameter. TearDown closes it
	// unconditionally and checks the descriptor count taken before any open.
	void SetUp() override
	{
		reset_platform();
		fds_before_ = orvex_test::count_open_fds();
		ASSERT_EQ(cufile__driver_open_v2(), 0);
		ASSERT_EQ(cufile__map_gpu_memory_v2(dev_.ptr(), dev_.size()), 0);
		ASSERT_EQ(cufile__register_stream_v3(stream_.get(), 0), 0);
		if (GetParam() == Transport::KernelDriver)
		{
			ASSERT_EQ(nvme_vorna__driver_open(), 0);
			ASSERT_EQ(nvme_vorna__map_gpu_memory(dev_.ptr(), dev_.size(), &iomap_handle_), 0);
		}
	}

	void TearDown() override
	{
		cufile__deregister_stream_v3(stream_.get());
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
		nvme_vorna__driver_close();
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_);
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	}

	int read(const PatternFile &file, const IoVec &vec, uint64_t request_offset,
	         uint32_t *direct, uint32_t *vfs)
	{
		const char *path = file.path().c_str();
		off_t off = static_cast<off_t>(request_offset);
		switch (GetParam())
		{
			case Transport::Fallback:
				// Fails the next cuFileHandleRegister, so this read falls back and counts its
				// pages as vfs, not direct.
				orvex_testbed_cufile_fail("cuFileHandleRegister", 1, 5008, 0);
				[[fallthrough]];
			case Transport::CufileSync:
				return cufile__read_file_iov_v3(path, dev_.ptr(), off, vec.get(), direct, vfs);
			case Transport::KernelDriver:
				return nvme_vorna__read_file_iov(path, iomap_handle_, off, vec.get(), direct, vfs);
			case Transport::CufileStream:
			{
				// The host function writes 0 into status only when something was enqueued.
				// Otherwise the 99 stays.
				uint32_t status = 99;
				int rc = cufile__read_file_async_iov_v3(path, dev_.ptr(), off, vec.get(),
				                                        stream_.get(), &status, direct, vfs);
				stream_.synchronize();
				// Nothing is enqueued for an empty vector.
				EXPECT_EQ(status, rc == 0 && vec.get()->chunk_count > 0 ? 0u : 99u);
				return rc;
			}
		}
		// Reached only for a value outside the enum.
		return -1;
	}

	NvmeVornaRoot root_;
	orvex_test::TempDir dir_;
	DeviceBuffer dev_{kBufferPages * page_size()};
	Stream stream_;
	uint64_t iomap_handle_ = 0;
	int fds_before_ = 0;
};

TEST_P(TransportReads, BytesLandAtEveryChunkDestination)
{
	const uint64_t page = page_size();
	int n = 0;
	// Each case gets a fresh file named data0, data1, … with its own size and tail.
	for (const ReadCase &c : kCases)
	{
		SCOPED_TRACE(c.name);
		PatternFile file(dir_, "data" + std::to_string(n++), c.file_pages * page + c.file_tail);
		std::vector<IoChunk> chunks;
		// Case chunks are in pages; destinations are converted to byte offsets here, while the
		// file position stays a page number.
		for (const PageChunk &pc : c.chunks)
			chunks.push_back({pc.dest_page * page, pc.first_page, pc.num_pages});
		IoVec vec(chunks);
		dev_.fill_sentinel();

		// All ones, so that any value the read leaves in place shows up.
		uint32_t direct = 0xFFFFFFFF, vfs = 0xFFFFFFFF;
		ASSERT_EQ(read(file, vec, c.request_offset_pages * page, &direct, &vfs), 0)
			<< orvex_test::take_error().message;

		// The driver may write anything past the end within a chunk and counts every page. The
		// other transports leave those bytes as sentinel and count only chunks that start before
		// the end.
		bool driver = GetParam() == Transport::KernelDriver;
		EXPECT_TRUE(device_holds(dev_, file, vec, c.request_offset_pages * page,
		                         driver ? PastEof::Unspecified : PastEof::Untouched));
		uint32_t pages = counted_pages(file, vec, driver);
		// The fallback reports its pages under vfs and the others under direct. The other counter
		// must be written as 0.
		if (GetParam() == Transport::Fallback)
		{
			EXPECT_EQ(direct, 0u);
			EXPECT_EQ(vfs, pages);
		}
		else
		{
			EXPECT_EQ(direct, pages);
			EXPECT_EQ(vfs, 0u);
		}
	}
}

TEST_P(TransportReads, EmptyVectorOpensAndWritesNothing)
{
	PatternFile file(dir_, "data", 4 * page_size());
	// An empty vector leaves both counters untouched and registers no handle.
	IoVec empty({});
	long register_calls = orvex_testbed_cufile_calls("cuFileHandleRegister");
	uint32_t direct = 77, vfs = 77;
	EXPECT_EQ(read(file, empty, 0, &direct, &vfs), 0);
	EXPECT_EQ(direct, 77u);
	EXPECT_EQ(vfs, 77u);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleRegister"), register_calls);
	EXPECT_TRUE(device_holds(dev_, file, empty, 0));
}

TEST_P(TransportReads, MissingFileFailsWithItsError)
{
	IoVec vec({{0, 0, 1}});
	uint32_t direct = 77, vfs = 77;
	std::string path = dir_.path() + "/absent";
	int rc;
	switch (GetParam())
	{
		case Transport::KernelDriver:
			rc = nvme_vorna__read_file_iov(path.c_str(), iomap_handle_, 0, vec.get(), &direct, &vfs);
			break;
		case Transport::CufileStream:
			rc = cufile__read_file_async_iov_v3(path.c_str(), dev_.ptr(), 0, vec.get(),
			                                    stream_.get(), nullptr, &direct, &vfs);
			break;
		default:
			rc = cufile__read_file_iov_v3(path.c_str(), dev_.ptr(), 0, vec.get(), &direct, &vfs);
			break;
	}
	EXPECT_EQ(rc, -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_EQ(err.errcode, ENOENT);
	// The file is stat'ed before anything else, and the message is the same for every transport.
	EXPECT_EQ(err.message, "failed on stat('" + path + "'): No such file or directory");
	EXPECT_EQ(direct, 77u);
	EXPECT_EQ(vfs, 77u);
}

INSTANTIATE_TEST_SUITE_P(AllTransports, TransportReads,
                         ::testing::Values(Transport::CufileSync, Transport::CufileStream,
                                           Transport::KernelDriver, Transport::Fallback),
                         transport_name);

// Every read entry point refuses a missing vector alike, before it looks at
// the file, the driver or anything else it was given.
TEST(ReadEntryPoints, MissingVectorIsRefused)
{
	// No driver is opened and the path does not exist, so a refusal that quotes the missing vector
	// shows the vector is checked first.
	reset_platform();
	const char *path = "/nonexistent/file";
	char buffer[64];
	uint32_t status = 99;
	struct Case
	{
		const char *funcname;
		std::function<int(uint32_t *, uint32_t *)> read;
	} cases[] = {
		{"cufile__read_file_iov_v3",
		 [&](uint32_t *direct, uint32_t *vfs) {
			 // Device address 0 and a null vector; the other arguments do not matter once the
			 // vector is refused.
			 return cufile__read_file_iov_v3(path, 0, 0, nullptr, direct, vfs);
		 }},
		{"cufile__read_file_async_iov_v3",
		 [&](uint32_t *direct, uint32_t *vfs) {
			 return cufile__read_file_async_iov_v3(path, 0, 0, nullptr, nullptr, &status,
			                                       direct, vfs);
		 }},
		{"nvme_vorna__read_file_iov",
		 [&](uint32_t *direct, uint32_t *vfs) {
			 return nvme_vorna__read_file_iov(path, 0, 0, nullptr, direct, vfs);
		 }},
		{"vfs_fallback__read_file_iov",
		 [&](uint32_t *direct, uint32_t *vfs) {
			 return vfs_fallback__read_file_iov(path, 0, 0, buffer, sizeof(buffer), 0, nullptr,
			                                    direct, vfs);
		 }},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.funcname);
		orvex_test::ReportCapture cap;
		uint32_t direct = 77, vfs = 77;
		EXPECT_EQ(c.read(&direct, &vfs), -1);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.errcode, EINVAL);
		EXPECT_EQ(err.message, "no I/O vector given");
		// The error names the entry point that was called, not an inner helper.
		EXPECT_EQ(err.funcname, c.funcname);
		// Exactly one error report per refusal.
		EXPECT_EQ(cap.at_level('E').size(), 1u) << cap.dump();
		EXPECT_EQ(direct, 77u);
		EXPECT_EQ(vfs, 77u);
	}
	// No host function was enqueued, so status keeps its preset value.
	EXPECT_EQ(status, 99u);
}

} // namespace
