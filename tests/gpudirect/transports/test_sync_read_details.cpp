// Details of the synchronous reads: short cuFile reads continue, failed ones
// end the request, chunks past the end make no call, and the debug lines.
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// The cuFile driver is opened and the buffer mapped before each test. The file is 10 pages plus
// 300 bytes, so page 10 is partial and page 11 lies wholly past the end.
class SyncReadDetails : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_platform();
		ASSERT_EQ(cufile__driver_open_v2(), 0);
		ASSERT_EQ(cufile__map_gpu_memory_v2(dev_.ptr(), dev_.size()), 0);
	}
	void TearDown() override
	{
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	}

	// Reads file_ into dev_ with an optional request offset added to every chunk's destination.
	int read(const IoVec &vec, uint32_t *direct, uint32_t *vfs, off_t request_offset = 0)
	{
		return cufile__read_file_iov_v3(file_.path().c_str(), dev_.ptr(), request_offset,
		                                vec.get(), direct, vfs);
	}

	orvex_test::TempDir dir_;
	PatternFile file_{dir_, "data", 10 * page_size() + 300};
	DeviceBuffer dev_{16 * page_size()};
};

TEST_F(SyncReadDetails, ShortReadContinuesAtTheNextOffset)
{
	IoVec vec({{3 * page_size(), 2, 3}});
	long calls = orvex_testbed_cufile_calls("cuFileRead");
	// One cuFileRead is made to come back short. The chunk is finished by a second call at the
	// next offset: two calls in all, with the 3 pages counted as direct.
	orvex_testbed_cufile_read_result(1, 100);
	uint32_t direct = 0, vfs = 9;
	ASSERT_EQ(read(vec, &direct, &vfs), 0) << orvex_test::take_error().message;
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileRead") - calls, 2);
	EXPECT_TRUE(device_holds(dev_, file_, vec, 0));
	EXPECT_EQ(direct, 3u);
	EXPECT_EQ(vfs, 0u);
}

TEST_F(SyncReadDetails, FailedReadEndsTheRequest)
{
	const size_t page = page_size();
	int fds = orvex_test::count_open_fds();
	// A zero, a -1 and a cuFile error code all end the request alike. The message quotes the raw
	// result for the second chunk: 2 pages at file offset 6 pages.
	for (int64_t result : {int64_t{0}, int64_t{-1}, int64_t{-5014}})
	{
		SCOPED_TRACE(result);
		// The second chunk's read fails after the first chunk was copied.
		IoVec vec({{0, 0, 1}, {4 * page, 6, 2}});
		// Only the second cuFileRead, the one for chunk two, returns the failing result, after
		// chunk one was copied.
		orvex_testbed_cufile_read_result(2, result);
		uint32_t direct = 77;
		EXPECT_EQ(read(vec, &direct, nullptr), -1);
		EXPECT_EQ(orvex_test::take_error().message,
		          "failed on cuFileRead(len=" + std::to_string(2 * page) + ", at " +
		              std::to_string(6 * page) + " of '" + file_.path() + "') = " +
		              std::to_string(result));
		// On failure direct keeps its value, and the unchanged descriptor count shows the file was
		// released.
		EXPECT_EQ(direct, 77u);
		EXPECT_EQ(orvex_test::count_open_fds(), fds);
	}
}

TEST_F(SyncReadDetails, ChunksPastTheEndMakeNoCall)
{
	// Pages 11 and 40 both begin at or after the file's end of 10 pages plus 300 bytes. Both
	// chunks are skipped with no cuFileRead, and both counters are set to 0.
	IoVec vec({{0, 11, 2}, {4 * page_size(), 40, 1}});
	long calls = orvex_testbed_cufile_calls("cuFileRead");
	uint32_t direct = 77, vfs = 77;
	ASSERT_EQ(read(vec, &direct, &vfs), 0);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileRead"), calls);
	EXPECT_EQ(direct, 0u);
	EXPECT_EQ(vfs, 0u);
	EXPECT_TRUE(device_holds(dev_, file_, vec, 0));
}

// Both transports emit a debug line per read. The driver transport needs its own open, map and
// file.
TEST_F(SyncReadDetails, DebugLinesNameFileDestinationAndSize)
{
	const size_t page = page_size();
	NvmeVornaRoot root;
	ASSERT_EQ(nvme_vorna__driver_open(), 0);
	uint64_t handle = 0;
	ASSERT_EQ(nvme_vorna__map_gpu_memory(dev_.ptr(), dev_.size(), &handle), 0);
	orvex_test::TempDir other_dir;
	PatternFile driver_file(other_dir, "driver", 4 * page);

	orvex_test::ReportCapture capture(2);
	// The last chunk runs past the end: counted whole.
	IoVec vec({{0, 1, 2}, {2 * page, 9, 3}});
	ASSERT_EQ(read(vec, nullptr, nullptr, static_cast<off_t>(page)), 0);
	ASSERT_EQ(nvme_vorna__read_file_iov(driver_file.path().c_str(), handle, static_cast<off_t>(page),
	                                    vec.get(), nullptr, nullptr), 0);
	nvme_vorna__driver_close();

	char cufile_line[512], driver_line[512];
	// The cuFile line shows base plus request offset (one page) as a single address. The driver
	// line shows the handle and the offset apart.
	snprintf(cufile_line, sizeof(cufile_line), "cufile: READ from '%s' to %p (sz=%zu)",
	         file_.path().c_str(), reinterpret_cast<void *>(dev_.ptr() + page), 5 * page);
	snprintf(driver_line, sizeof(driver_line), "nvme_vorna: READ from '%s' to iomap:%p+%zu (sz=%zu)",
	         driver_file.path().c_str(), reinterpret_cast<void *>(handle), page, 5 * page);
	auto debug = capture.at_level('D');
	auto has = [&](const char *line) {
		for (const auto &r : debug)
			if (r.message == line)
				return true;
		return false;
	};
	EXPECT_TRUE(has(cufile_line)) << capture.dump();
	EXPECT_TRUE(has(driver_line)) << capture.dump();
}

} // namespace
