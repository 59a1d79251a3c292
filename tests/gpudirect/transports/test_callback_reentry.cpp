// A host's report callback may call the library again, or leave by
// siglongjmp (PostgreSQL's error handling does, on a pending cancel).
// Neither may find a lock held or leak what the interrupted call held.
#include "transport_fixture.h"

#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace transport_test;

namespace {

constexpr uint64_t kFakeIomapHandle = 0x1000; // the kernel driver is not open

class CallbackReentry : public ::testing::TestWithParam<int>
{
public: // the callbacks reach in through `current`
	void SetUp() override
	{
		// A lock left held shows as a hang: end the test instead.
		alarm(120);
		reset_platform();
		fds_before_ = orvex_test::count_open_fds();
		ASSERT_EQ(cufile__driver_open_v2(), 0);
		ASSERT_EQ(cufile__map_gpu_memory_v2(dev_.ptr(), dev_.size()), 0);
		ASSERT_EQ(cufile__register_stream_v3(stream_.get(), 0), 0);
		prev_level_ = orvex_extra_register_ereport_level(&verbosity_);
		verbosity_ = GetParam();
		current = this;
	}

	void TearDown() override
	{
		orvex_extra_register_ereport_callback(prev_cb_);
		orvex_extra_register_ereport_level(prev_level_);
		current = nullptr;
		stream_.synchronize();
		cufile__deregister_stream_v3(stream_.get());
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
		while (orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0) != 0)
			;
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_) << "a descriptor leaked";
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
		alarm(0);
	}

	void install(orvex_extra_ereport_callback_type cb)
	{
		prev_cb_ = orvex_extra_register_ereport_callback(cb);
	}

	// Every read entry point and a few others, on the test's file.
	void call_every_entry_point()
	{
		IoVec vec({{0, 0, 4}});
		uint32_t direct, vfs, status;
		vfs_fallback__read_file_iov(file_.path().c_str(), dev_.ptr(), 0, host_.data(),
		                            host_.size(), 0, vec.get(), &direct, &vfs);
		cufile__read_file_iov_v3(file_.path().c_str(), dev_.ptr(), 0, vec.get(), &direct, &vfs);
		if (cufile__read_file_async_iov_v3(file_.path().c_str(), dev_.ptr(), 0, vec.get(),
		                                   other_stream_.get(), &status, &direct, &vfs) == 0)
			other_stream_.synchronize();
		nvme_vorna__read_file_iov(file_.path().c_str(), kFakeIomapHandle, 0, vec.get(),
		                          &direct, &vfs);
		char props[4096];
		cufile__get_property_v2(props, sizeof(props));
		orvex_get_optimal_gpus_v2(file_.path().c_str(), "optimal");
	}

	// Reports at each verbosity, several of which the file table makes for
	// its open: a read refused because the file is open for the other
	// transport (while an asynchronous read holds it), the kernel driver's
	// open in VFS mode ('I'), a cuFile registration ('D').  Each step is a
	// place the callback may jump back to.
	void exercise(sigjmp_buf *landing)
	{
		IoVec vec({{0, 0, 4}});
		static uint32_t direct, vfs, status;
		Stream held_stream;
		StreamGate gate(held_stream.get());
		// Each step sets its landing before it calls in.
		for (step_ = 0; step_ < 4; step_++)
		{
			if (landing && sigsetjmp(*landing, 1) != 0)
			{
				jumps_++;
				continue;
			}
			switch (step_)
			{
				case 0:
					EXPECT_EQ(cufile__read_file_async_iov_v3(file_.path().c_str(), dev_.ptr(), 0,
					                                         vec.get(), held_stream.get(), &status,
					                                         &direct, &vfs),
					          0);
					break;
				case 1:
					// Refused: the asynchronous read holds the file for cuFile.
					EXPECT_EQ(nvme_vorna__read_file_iov(file_.path().c_str(), kFakeIomapHandle,
					                                    0, vec.get(), &direct, &vfs),
					          -1);
					break;
				case 2:
					gate.release();
					held_stream.synchronize();
					// Opened in VFS mode, then refused by the closed driver.
					nvme_vorna__read_file_iov(file_.path().c_str(), kFakeIomapHandle, 0,
					                          vec.get(), &direct, &vfs);
					break;
				case 3:
					cufile__read_file_iov_v3(file_.path().c_str(), dev_.ptr(), 0, vec.get(),
					                         &direct, &vfs);
					break;
			}
		}
		gate.release();
		held_stream.synchronize();
	}

	// Later calls work: the file reads back whole.
	void expect_reads_work()
	{
		orvex_extra_register_ereport_callback(prev_cb_);
		dev_.fill_sentinel();
		IoVec vec({{0, 0, 8}});
		uint32_t direct = 0, vfs = 0;
		EXPECT_EQ(cufile__read_file_iov_v3(file_.path().c_str(), dev_.ptr(), 0, vec.get(),
		                                   &direct, &vfs),
		          0);
		EXPECT_EQ(direct + vfs, 8u);
		EXPECT_TRUE(device_holds(dev_, file_, vec, 0));
	}

	static inline CallbackReentry *current = nullptr;
	static inline thread_local int depth = 0;
	static inline sigjmp_buf landing;

	orvex_test::TempDir dir_;
	PatternFile file_{dir_, "data", 16 * page_size()};
	DeviceBuffer dev_{16 * page_size()};
	Stream stream_, other_stream_;
	std::vector<char> host_ = std::vector<char>(page_size());
	int fds_before_ = 0;
	int verbosity_ = 0;
	int *prev_level_ = nullptr;
	orvex_extra_ereport_callback_type prev_cb_ = nullptr;
	std::atomic<int> reports_{0};
	int jumps_ = 0;
	int step_ = 0; // a member: it must survive the jumps back into exercise()
};

TEST_P(CallbackReentry, CallbackCallsEveryEntryPointAgain)
{
	install([](int, const char *, unsigned int, const char *, const char *) {
		current->reports_++;
		if (depth > 0)
			return;
		depth++;
		current->call_every_entry_point();
		depth--;
	});
	exercise(nullptr);
	EXPECT_GT(reports_.load(), 0);
	expect_reads_work();
}

TEST_P(CallbackReentry, CallbackLeavesBySiglongjmp)
{
	install([](int, const char *, unsigned int, const char *, const char *) {
		current->reports_++;
		siglongjmp(landing, 1);
	});
	exercise(&landing);
	EXPECT_GT(jumps_, 0);
	expect_reads_work();
}

INSTANTIATE_TEST_SUITE_P(Verbosity, CallbackReentry, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return "level" + std::to_string(info.param); });

} // namespace
