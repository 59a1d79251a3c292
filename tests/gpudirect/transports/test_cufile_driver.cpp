// cuFile transport life cycle: driver open with its properties line and
// parallel-I/O notice, and the thin registration wrappers.
#include "transport_fixture.h"

#include <functional>

#include "gpudirect/cufile_api.h"

using namespace transport_test;

namespace {

// Fixture that starts each test from a reset platform and closes the cuFile driver afterwards only
// when the testbed still reports it open, because some tests close it themselves through the
// wrapper calls and others leave it open after a failure.
class CufileDriver : public ::testing::Test
{
protected:
	void SetUp() override { reset_platform(); }
	void TearDown() override
	{
		if (orvex_testbed_cufile_driver_is_open())
			cufile__driver_close_v2();
	}
};

TEST_F(CufileDriver, OpenReportsTheSavedProperties)
{
	// The three flag words pass straight into the report: 0x10 shows up as dstatusflags = 16, 2 as
	// dcontrolflags and 4 as fflags, while the other fields come from the sample properties.
	set_sample_properties(0x10, 2, 4);

	// At verbosity 1 a successful open makes exactly one report, an 'I' line that lists every
	// property.
	orvex_test::ReportCapture capture(1);
	ASSERT_EQ(cufile__driver_open_v2(), 0);
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	const orvex_test::Report &r = capture.reports()[0];
	EXPECT_EQ(r.level, 'I');
	EXPECT_EQ(r.funcname, "cufile__driver_open_v2");
	EXPECT_EQ(r.filename, "gpudirect");
	EXPECT_EQ(r.message,
	          "cufile::{ nvfs.major_version = 2, nvfs.minor_version = 17, "
	          "nvfs.poll_thresh_size = 4, nvfs.max_direct_io_size = 16384, "
	          "nvfs.dstatusflags = 16, nvfs.dcontrolflags = 2, fflags = 4, "
	          "max_device_cache_size = 5, per_buffer_cache_size = 6, "
	          "max_device_pinned_mem_size = 7, max_batch_io_size = 8, "
	          "max_batch_io_timeout_msecs = 9 }");
}

TEST_F(CufileDriver, ParallelIoGivesOnlyTheNoticeAtVerbosityZero)
{
	CUfileDrvProps_t props;
	orvex_testbed_cufile_get_properties(&props);
	// Setting this fflags bit on top of the testbed's reset properties makes the open issue the
	// parallel-I/O notice.
	props.fflags |= 8;
	orvex_testbed_cufile_set_properties(&props);
	// At verbosity 0 the informational properties line is suppressed, so the notice at level 'N'
	// is the only report, and it leaves no pending error (errcode 0).
	orvex_test::ReportCapture capture(0);
	EXPECT_EQ(cufile__driver_open_v2(), 0);
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	EXPECT_EQ(capture.reports()[0].level, 'N');
	EXPECT_EQ(capture.reports()[0].message,
	          "cufile::execution.parallel_io is enabled, but we don't recommend to use "
	          "parallel-i/o feature of cuFile (enabled by default). Please edit "
	          "'/etc/cufile.json' and restart PostgreSQL.");
	EXPECT_EQ(orvex_test::take_error().errcode, 0);
}

TEST_F(CufileDriver, FailedPropertiesLeaveTheDriverOpen)
{
	// If the properties query fails after the open, the query's status code is returned even
	// though the driver stays open, so TearDown has to close it.
	orvex_testbed_cufile_fail("cuFileDriverGetProperties", 1, 5010, 0);
	EXPECT_EQ(cufile__driver_open_v2(), 5010);
	EXPECT_EQ(orvex_test::take_error().message,
	          "failed on cuFileDriverGetProperties: nvidia-fs driver ioctl error");
	EXPECT_TRUE(orvex_testbed_cufile_driver_is_open());
}

// One wrapper under test: the testbed entry point to fail, the call itself, the failure message
// prefix before the status text, and the expected success report, where an empty string means no
// success report is checked.
struct Wrapper
{
	const char *entry_point;
	std::function<int()> call;
	std::string failure;
	std::string success;
};

// Each wrapper: one cuFile call, its status code as the failure result with
// one 'E' report, one 'I' report on success.
TEST_F(CufileDriver, WrappersReportAndReturnTheStatusCode)
{
	DeviceBuffer dev(4 * page_size());
	Stream stream;
	const CUdeviceptr p = dev.ptr();
	char range[64], at[64];
	snprintf(range, sizeof(range), "%p-%p", reinterpret_cast<void *>(p),
	         reinterpret_cast<void *>(p + dev.size()));
	snprintf(at, sizeof(at), "%p", reinterpret_cast<void *>(p));
	// The order is significant: each call succeeds only because the one before it succeeded, from
	// open through registration and deregistration to close, so the last entry leaves the driver
	// closed for TearDown.
	const std::vector<Wrapper> wrappers = {
		{"cuFileDriverOpen", [] { return cufile__driver_open_v2(); },
		 "failed on cuFileDriverOpen: ", ""},
		{"cuFileBufRegister", [&] { return cufile__map_gpu_memory_v2(p, dev.size()); },
		 "cufile: failed on cuFileBufRegister: ",
		 std::string("cufile: device memory ") + range + " was registered"},
		{"cuFileStreamRegister", [&] { return cufile__register_stream_v3(stream.get(), 3); },
		 "failed on cuFileStreamRegister: ", "cufile: CUDA stream registered"},
		{"cuFileStreamDeregister", [&] { return cufile__deregister_stream_v3(stream.get()); },
		 "failed on cuFileStreamDeregister: ", "cufile: CUDA stream deregistered"},
		{"cuFileBufDeregister", [&] { return cufile__unmap_gpu_memory_v2(p); },
		 "failed on cuFileBufDeregister: ",
		 std::string("cufile: device memory at ") + at + " was unregistered"},
		{"cuFileDriverClose_v2", [] { return cufile__driver_close_v2(); },
		 "failed on cuFileDriverClose: ", "cufile: driver closed"},
	};
	for (const Wrapper &w : wrappers)
	{
		SCOPED_TRACE(w.entry_point);
		orvex_test::ReportCapture capture(1);
		// Makes the next call of this entry point fail with 5030, which the wrapper has to return
		// unchanged and describe as "internal error".
		orvex_testbed_cufile_fail(w.entry_point, 1, 5030, 0);
		EXPECT_EQ(w.call(), 5030);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.message, w.failure + "internal error");
		ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();

		capture.clear();
		// The retry reaches the real testbed call, so it succeeds and moves the shared state
		// forward to the next wrapper.
		EXPECT_EQ(w.call(), 0) << orvex_test::take_error().message;
		if (!w.success.empty())
		{
			ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
			EXPECT_EQ(capture.reports()[0].level, 'I');
			EXPECT_EQ(capture.reports()[0].message, w.success);
		}
	}
}

TEST_F(CufileDriver, CudaDriverFailureIsNamedInTheReport)
{
	// Even with a nonzero last argument to the failure injection, the message keeps the usual
	// prefix and has to be more specific than the generic unknown-error text.
	orvex_testbed_cufile_fail("cuFileDriverOpen", 1, 5011, 2);
	EXPECT_EQ(cufile__driver_open_v2(), 5011);
	std::string message = orvex_test::take_error().message;
	EXPECT_EQ(message.rfind("failed on cuFileDriverOpen: ", 0), 0u) << message;
	EXPECT_NE(message, "failed on cuFileDriverOpen: unknown cufile error");
}

} // namespace
