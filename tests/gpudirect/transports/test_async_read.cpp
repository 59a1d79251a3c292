// Reads on a CUDA stream: splitting at the driver's largest request, the
// status cell written by the host function on the driver's thread, and the
// failure paths that drain the stream and release everything.
#include "transport_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gpudirect/cufile_api.h"

using namespace transport_test;

namespace {

constexpr size_t kBufferPages = 64;
constexpr uint32_t kUntouched = 99;
constexpr uint32_t kPiecePages = 4; // the largest request the tests set

class AsyncRead : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_platform();
		fds_before_ = orvex_test::count_open_fds();
		set_max_request_pages(kPiecePages);
		ASSERT_EQ(cufile__map_gpu_memory_v2(dev_.ptr(), dev_.size()), 0);
		ASSERT_EQ(cufile__register_stream_v3(stream_.get(), 0), 0);
	}

	void TearDown() override
	{
		stream_.synchronize();
		cufile__deregister_stream_v3(stream_.get());
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_);
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	}

	// The largest request is taken from the properties saved at driver open.
	void set_max_request_bytes(size_t bytes)
	{
		if (orvex_testbed_cufile_driver_is_open())
		{
			ASSERT_EQ(cufile__driver_close_v2(), 0);
		}
		CUfileDrvProps_t props;
		orvex_testbed_cufile_get_properties(&props);
		props.nvfs.max_direct_io_size = bytes / 1024;
		orvex_testbed_cufile_set_properties(&props);
		ASSERT_EQ(cufile__driver_open_v2(), 0);
	}
	void set_max_request_pages(size_t pages) { set_max_request_bytes(pages * page_size()); }

	int read_async(const IoVec &vec, uint32_t *status)
	{
		return cufile__read_file_async_iov_v3(file_.path().c_str(), dev_.ptr(), 0, vec.get(),
		                                      stream_.get(), status, &direct_, &vfs_);
	}

	orvex_test::TempDir dir_;
	PatternFile file_{dir_, "data", 40 * page_size()};
	DeviceBuffer dev_{kBufferPages * page_size()};
	Stream stream_;
	int fds_before_ = 0;
	uint32_t direct_ = kUntouched, vfs_ = kUntouched;
};

// Twice the largest request plus one page.
IoVec three_piece_vector()
{
	return IoVec({{2 * page_size(), 1, 2 * kPiecePages + 1}});
}

TEST_F(AsyncRead, ChunkIsSplitIntoPiecesAtConsecutiveOffsets)
{
	IoVec vec = three_piece_vector();
	long before = orvex_testbed_cufile_calls("cuFileReadAsync");
	uint32_t status = kUntouched;
	ASSERT_EQ(read_async(vec, &status), 0) << orvex_test::take_error().message;
	stream_.synchronize();
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileReadAsync") - before, 3);
	EXPECT_EQ(status, 0u);
	EXPECT_EQ(direct_, 9u);
	EXPECT_EQ(vfs_, 0u);
	EXPECT_TRUE(device_holds(dev_, file_, vec, 0));
}

struct BadRequest
{
	const char *name;
	int nth;          // which request of the batch, 0: none
	int64_t result;   // what it reports instead of its byte count
	uint32_t status;
	std::string message;
};

TEST_F(AsyncRead, HostFunctionReportsFirstBadRequestOnDriverThread)
{
	const size_t page = page_size();
	const std::string piece = std::to_string(kPiecePages * page);
	const std::vector<BadRequest> cases = {
		{"all good", 0, 0, 0, ""},
		{"short last piece", 3, 1, 7,
		 "cuFileReadAsync read bytes mismatch! (1 of " + std::to_string(page) + ")"},
		{"short first piece", 1, 100, 7, "cuFileReadAsync read bytes mismatch! (100 of " + piece + ")"},
		{"failed request", 2, -1, 7, "failed on cuFileReadAsync: I/O Error"},
		{"cuda failure", 1, -5011, 7, "failed on cuFileReadAsync: CUDA Driver API error"},
	};
	for (const BadRequest &c : cases)
	{
		SCOPED_TRACE(c.name);
		DriverThreadReports reports(stream_.get());
		if (c.nth)
			orvex_testbed_cufile_read_result(c.nth, c.result);
		uint32_t status = kUntouched;
		ASSERT_EQ(read_async(three_piece_vector(), &status), 0);
		stream_.synchronize();
		EXPECT_EQ(status, c.status);
		auto got = reports.reports();
		if (c.message.empty())
		{
			EXPECT_TRUE(got.empty());
			continue;
		}
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].level, 'E');
		EXPECT_EQ(got[0].message, c.message);
		EXPECT_EQ(got[0].funcname, "__read_file_async_iov_callback");
		EXPECT_TRUE(reports.all_on_driver_thread());
	}
}

TEST_F(AsyncRead, OnlyTheFirstBadRequestIsReported)
{
	DriverThreadReports reports(stream_.get());
	orvex_testbed_cufile_read_result(1, -1);
	orvex_testbed_cufile_read_result(2, 5);
	uint32_t status = kUntouched;
	ASSERT_EQ(read_async(three_piece_vector(), &status), 0);
	stream_.synchronize();
	EXPECT_EQ(status, 7u);
	auto got = reports.reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].message, "failed on cuFileReadAsync: I/O Error");
}

TEST_F(AsyncRead, NullStatusCellStillChecksAndReports)
{
	DriverThreadReports reports(stream_.get());
	orvex_testbed_cufile_read_result(1, -1);
	ASSERT_EQ(read_async(three_piece_vector(), nullptr), 0);
	stream_.synchronize();
	EXPECT_EQ(reports.reports().size(), 1u);
}

// Path A: cuFile refuses a request.  The accepted ones are drained, the file
// released and the batch freed on the calling thread; the cell is untouched.
TEST_F(AsyncRead, RefusedSubmissionDrainsAndReleases)
{
	for (int nth : {1, 2, 3})
	{
		SCOPED_TRACE("refused request " + std::to_string(nth));
		dev_.fill_sentinel();
		orvex_testbed_cufile_fail("cuFileReadAsync", nth, 5044, 0);
		uint32_t status = kUntouched;
		IoVec vec = three_piece_vector();
		EXPECT_EQ(read_async(vec, &status), -1);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.message, "failed on cuFileReadAsync: cufile io error");
		EXPECT_EQ(err.funcname, "cufile__read_file_async_iov_v3");
		EXPECT_EQ(status, kUntouched);
		EXPECT_EQ(direct_, kUntouched);
		EXPECT_EQ(vfs_, kUntouched);
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_);
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
		// The pieces accepted before the refusal have completed.
		IoVec accepted({{2 * page_size(), 1, (nth - 1) * kPiecePages}});
		EXPECT_TRUE(device_holds(dev_, file_, accepted, 0));
	}
}

// Path B: the host function cannot be enqueued.  The stream is drained and
// the host function runs on the calling thread, writing the cell.
TEST_F(AsyncRead, FailedLaunchRunsHostFunctionOnCaller)
{
	for (int64_t short_result : {int64_t{0}, int64_t{3}})
	{
		SCOPED_TRACE(short_result ? "short read" : "good reads");
		orvex_test::ReportCapture capture;
		if (short_result)
			orvex_testbed_cufile_read_result(2, short_result);
		orvex_testbed_cuda_fail("cuLaunchHostFunc_ptsz", 1, 1);
		uint32_t status = kUntouched;
		EXPECT_EQ(read_async(three_piece_vector(), &status), -1);
		EXPECT_TRUE(capture.contains('E', "failed on cuLaunchHostFunc: ")) << capture.dump();
		EXPECT_EQ(status, short_result ? 7u : 0u);
		EXPECT_EQ(capture.contains('E', "read bytes mismatch! (3 of"), short_result != 0);
		EXPECT_EQ(direct_, kUntouched);
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_);
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	}
}

// A submission is refused and the stream cannot be drained either: the
// request accepted before the refusal may still be queued (here it is,
// behind a host function that keeps the stream busy).  The batch it writes
// into, and the file it reads, must outlive it; the call leaves both behind
// on purpose and says so.  (Under ASan, freeing the batch shows as a
// heap-use-after-free when the request finally runs.)
class AsyncReadUndrained : public AsyncRead
{
protected:
	void TearDown() override
	{
		stream_.synchronize();
		cufile__deregister_stream_v3(stream_.get());
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
	}
};

TEST_F(AsyncReadUndrained, BatchOutlivesTheRequestsItCouldNotWaitFor)
{
	std::atomic<bool> open{false};
	ASSERT_EQ(cuLaunchHostFunc_ptsz(stream_.get(), [](void *arg) {
		auto *o = static_cast<std::atomic<bool> *>(arg);
		while (!o->load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}, &open), 0);
	dev_.fill_sentinel();
	orvex_testbed_cufile_fail("cuFileReadAsync", 2, 5044, 0);
	orvex_testbed_cuda_fail("cuStreamSynchronize_ptsz", 1, 1);
	orvex_test::ReportCapture capture;
	uint32_t status = kUntouched;
	EXPECT_EQ(read_async(three_piece_vector(), &status), -1);
	EXPECT_EQ(orvex_test::take_error().message, "failed on cuFileReadAsync: cufile io error");
	EXPECT_TRUE(capture.contains('N', "failed on cuStreamSynchronize: ")) << capture.dump();
	EXPECT_TRUE(capture.contains('N', "is left allocated")) << capture.dump();
	// The accepted request still has its file.
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 1);
	EXPECT_EQ(orvex_test::count_open_fds(), fds_before_ + 1);

	open.store(true);
	stream_.synchronize();
	IoVec accepted({{2 * page_size(), 1, kPiecePages}});
	EXPECT_TRUE(device_holds(dev_, file_, accepted, 0)) << "the queued request read its piece";
	EXPECT_EQ(status, kUntouched);
	EXPECT_EQ(direct_, kUntouched);
}

TEST_F(AsyncRead, FileInVfsModeIsReadBeforeReturn)
{
	orvex_testbed_cufile_fail("cuFileHandleRegister", 1, 5008, 0);
	long before = orvex_testbed_cufile_calls("cuFileReadAsync");
	IoVec vec({{0, 38, 4}, {8 * page_size(), 3, 2}});
	uint32_t status = kUntouched;
	ASSERT_EQ(read_async(vec, &status), 0) << orvex_test::take_error().message;
	// Checked before the stream is synchronised: nothing was put on it.
	EXPECT_TRUE(device_holds(dev_, file_, vec, 0));
	EXPECT_EQ(status, kUntouched);
	EXPECT_EQ(direct_, 0u);
	EXPECT_EQ(vfs_, 6u);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileReadAsync"), before);
}

TEST_F(AsyncRead, EmptyVectorWritesNothing)
{
	uint32_t status = kUntouched;
	EXPECT_EQ(read_async(IoVec({}), &status), 0);
	stream_.synchronize();
	EXPECT_EQ(status, kUntouched);
	EXPECT_EQ(direct_, kUntouched);
	EXPECT_EQ(vfs_, kUntouched);
}

// A vector whose pieces cannot all be numbered in the batch is refused, not
// wrapped into a batch too small for the requests it would then issue.
TEST_F(AsyncRead, VectorWithTooManyPiecesIsRefused)
{
	set_max_request_bytes(1024);
	// 2^30 pages of at least 4 KiB make 2^32 pieces or more: 0 in 32 bits.
	IoVec vec({{0, 0, 1u << 30}});
	long before = orvex_testbed_cufile_calls("cuFileReadAsync");
	uint32_t status = kUntouched;
	EXPECT_EQ(read_async(vec, &status), -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_NE(err.message.find("needs more than 4294967295 requests"), std::string::npos)
		<< err.message;
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileReadAsync"), before);
	EXPECT_EQ(status, kUntouched);
	EXPECT_EQ(direct_, kUntouched);
}


// On a stream registered with the page-aligned-inputs promise (flags 15)
// every request is whole pages: the piece clipped at the end of a file is
// asked whole, cuFile stops at the end of the file, and the bytes read are
// checked against the clipped length.
class AlignedStreamRead : public AsyncRead
{
protected:
	void SetUp() override
	{
		AsyncRead::SetUp();
		ASSERT_EQ(cufile__deregister_stream_v3(stream_.get()), 0);
		ASSERT_EQ(cufile__register_stream_v3(stream_.get(), 15), 0);
	}

	int read_odd(const IoVec &vec, uint32_t *status)
	{
		return cufile__read_file_async_iov_v3(odd_.path().c_str(), dev_.ptr(), 0, vec.get(),
		                                      stream_.get(), status, &direct_, &vfs_);
	}

	// 4 pages and 100 bytes from page 6 on.
	PatternFile odd_{dir_, "odd", 10 * page_size() + 100};
};

TEST_F(AlignedStreamRead, ClippedLastPieceIsAskedWhole)
{
	IoVec vec({{0, 6, 5}, {8 * page_size(), 0, 2}});
	uint32_t status = kUntouched;
	ASSERT_EQ(read_odd(vec, &status), 0) << orvex_test::take_error().message;
	stream_.synchronize();
	EXPECT_EQ(status, 0u) << orvex_test::take_error().message;
	EXPECT_TRUE(device_holds(dev_, odd_, vec, 0));
	EXPECT_EQ(direct_, 7u);
}

TEST_F(AlignedStreamRead, BytesReadAreCheckedAgainstTheClippedLength)
{
	// The second request (100 bytes of the file, asked as one page) reports
	// a whole page.
	DriverThreadReports reports(stream_.get());
	orvex_testbed_cufile_read_result(2, static_cast<int64_t>(CU_FILE_STREAM_ALIGNMENT));
	IoVec vec({{0, 6, 5}});
	uint32_t status = kUntouched;
	ASSERT_EQ(read_odd(vec, &status), 0);
	stream_.synchronize();
	EXPECT_EQ(status, 7u);
	auto got = reports.reports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].message, "cuFileReadAsync read bytes mismatch! (" +
	                              std::to_string(CU_FILE_STREAM_ALIGNMENT) + " of 100)");
}

// The flags are the stream's own: another stream keeps exact sizes.
TEST_F(AlignedStreamRead, OtherStreamsKeepExactSizes)
{
	Stream plain;
	ASSERT_EQ(cufile__register_stream_v3(plain.get(), 0), 0);
	IoVec vec({{0, 6, 5}});
	uint32_t status = kUntouched;
	ASSERT_EQ(cufile__read_file_async_iov_v3(odd_.path().c_str(), dev_.ptr(), 0, vec.get(), plain.get(),
	                                         &status, &direct_, &vfs_),
	          0);
	plain.synchronize();
	EXPECT_EQ(status, 0u);
	EXPECT_EQ(orvex_testbed_cufile_largest_read(), kPiecePages * page_size());
	EXPECT_TRUE(device_holds(dev_, odd_, vec, 0));
	EXPECT_EQ(cufile__deregister_stream_v3(plain.get()), 0);
}

} // namespace
