// The kernel driver transport: its control file, mapping, and the read's
// command sequence (one copy command, waits repeated when interrupted).
#include "transport_fixture.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transport_test;

namespace {

// After a failed wait the driver's copy may still run, holding its own
// reference to the file for a moment; the library's descriptor is gone.
::testing::AssertionResult fds_settle_at(int expected)
{
	// Polls the descriptor count every millisecond for up to 2000 tries, so it waits at least
	// about two seconds before failing. It succeeds as soon as the count matches, and a failure
	// reports the last count it saw.
	int now = 0;
	for (int i = 0; i < 2000; i++)
	{
		if ((now = orvex_test::count_open_fds()) == expected)
			return ::testing::AssertionSuccess();
		usleep(1000);
	}
	return ::testing::AssertionFailure() << now << " descriptors open, expected " << expected;
}

// Request codes handed to orvex_testbed_nvme_vorna_calls and orvex_testbed_nvme_vorna_fail to
// count or fail one kind of driver command. Tests compare counts taken before and after a read, so
// only the differences matter.
constexpr unsigned long kMapGpuMemory = 0x5381;
constexpr unsigned long kMemcpyWait = 0x5392;
constexpr unsigned long kMemcpySsdToGpu = 0x5393;

// Every test starts from reset_platform with root_ supplying a control file. The
// 12-page-plus-7-byte pattern file ends in a partial page. TearDown calls nvme_vorna__driver_close
// whether or not the test opened the driver, then waits for the descriptor count to return to its
// SetUp value.
class NvmeVorna : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_platform();
		fds_before_ = orvex_test::count_open_fds();
	}
	void TearDown() override
	{
		// The driver's own descriptor is among the open ones, so it must be closed before the
		// count is compared.
		nvme_vorna__driver_close();
		EXPECT_TRUE(fds_settle_at(fds_before_));
	}

	// ASSERTs here only leave this helper, not the calling test. A zero handle is checked because
	// reads refuse handle 0 outright.
	void open_and_map()
	{
		ASSERT_EQ(nvme_vorna__driver_open(), 0) << orvex_test::take_error().message;
		ASSERT_EQ(nvme_vorna__map_gpu_memory(dev_.ptr(), dev_.size(), &handle_), 0);
		ASSERT_NE(handle_, 0u);
	}

	NvmeVornaRoot root_;
	orvex_test::TempDir dir_;
	PatternFile file_{dir_, "data", 12 * page_size() + 7};
	DeviceBuffer dev_{16 * page_size()};
	uint64_t handle_ = 0;
	int fds_before_ = 0;
};

// Opens are counted: the second open reuses the first descriptor, yet both log "driver opened".
// Two closes are needed to bring the descriptor count back to zero.
TEST_F(NvmeVorna, TwoOpensKeepOneDescriptor)
{
	orvex_test::ReportCapture capture(1);
	ASSERT_EQ(nvme_vorna__driver_open(), 0);
	ASSERT_EQ(nvme_vorna__driver_open(), 0);
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 1);
	EXPECT_EQ(orvex_test::count_open_fds(), fds_before_ + 1);
	auto infos = capture.at_level('I');
	ASSERT_EQ(infos.size(), 2u);
	EXPECT_EQ(infos[0].message, "nvme_vorna: driver opened");
	EXPECT_EQ(infos[1].message, "nvme_vorna: driver opened");

	// Cleared so that the count below sees only the two close messages.
	capture.clear();
	EXPECT_EQ(nvme_vorna__driver_close(), 0);
	EXPECT_EQ(nvme_vorna__driver_close(), 0);
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 0);
	EXPECT_EQ(capture.at_level('I').size(), 2u);
	EXPECT_TRUE(capture.contains('I', "nvme_vorna: driver closed"));
}

TEST_F(NvmeVorna, OpenWithoutControlFileFails)
{
	orvex_test::TempDir empty_root;
	// The root exists but has no proc/nvme-vorna under it, so the open fails with ENOENT, and the
	// message names the full joined path.
	orvex_test::ScopedEnv env("ORVEX_EXTRA_FSROOT", empty_root.path().c_str());
	EXPECT_EQ(nvme_vorna__driver_open(), -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_EQ(err.errcode, ENOENT);
	EXPECT_EQ(err.message, "failed on open('" + empty_root.path() +
	                           "/proc/nvme-vorna'): No such file or directory");
}

// A long root is used whole: the control file below one opens, and a failure
// names the whole path the kernel was given, never a cut one.
TEST_F(NvmeVorna, LongRootIsUsedWhole)
{
	orvex_test::TempDir top;
	std::string root = top.path();
	// Appends 201-character components until the root is at least PATH_MAX - 400 long. With
	// PATH_MAX 4096 the root ends between 3696 and 3896 characters, which still leaves room for
	// "/proc/nvme-vorna".
	while (root.size() < PATH_MAX - 400)
	{
		root += "/" + std::string(200, 'd');
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	}
	ASSERT_EQ(mkdir((root + "/proc").c_str(), 0755), 0);
	// The control file only needs to exist as a regular file; it is created empty.
	int fd = open((root + "/proc/nvme-vorna").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	close(fd);
	{
		orvex_test::ScopedEnv env("ORVEX_EXTRA_FSROOT", root.c_str());
		EXPECT_EQ(nvme_vorna__driver_open(), 0) << orvex_test::take_error().message;
		EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 1);
		nvme_vorna__driver_close();
	}

	// Too long for the kernel with the control file's name added.
	const std::string too_long = root + "/" + std::string(PATH_MAX - 10 - root.size(), 'x');
	// The root's length is PATH_MAX - 9 (root + "/" + PATH_MAX - 10 - root.size() characters).
	// Adding the 16-character "/proc/nvme-vorna" passes PATH_MAX, so the kernel rejects the open
	// with ENAMETOOLONG.
	orvex_test::ScopedEnv env("ORVEX_EXTRA_FSROOT", too_long.c_str());
	// A capture at its default level sees the error report, whose message is not cut short, unlike
	// the pending error's.
	orvex_test::ReportCapture capture;
	EXPECT_EQ(nvme_vorna__driver_open(), -1);
	EXPECT_EQ(orvex_test::take_error().errcode, ENAMETOOLONG);
	// The error record keeps a message's head only; the report has it whole.
	auto errors = capture.at_level('E');
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0].message,
	          "failed on open('" + too_long + "/proc/nvme-vorna'): " + strerror(ENAMETOOLONG));
}

TEST_F(NvmeVorna, MapBeforeOpenFailsWithoutCallingTheDriver)
{
	// Preset so the check below shows that a failed map leaves the output untouched.
	uint64_t handle = 12345;
	EXPECT_EQ(nvme_vorna__map_gpu_memory(dev_.ptr(), dev_.size(), &handle), -1);
	char expected[128];
	// The expected message gives the region as start and end pointers, the end being one past the
	// last byte.
	snprintf(expected, sizeof(expected), "nvme_vorna: failed on MAP_GPU_MEMORY (%p-%p)",
	         reinterpret_cast<void *>(dev_.ptr()),
	         reinterpret_cast<void *>(dev_.ptr() + dev_.size()));
	EXPECT_EQ(orvex_test::take_error().message, expected);
	EXPECT_EQ(handle, 12345u);
	// The driver's map command is never issued: the library refuses before any command reaches the
	// driver.
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(kMapGpuMemory), 0);
}

TEST_F(NvmeVorna, MapReportsTheRegion)
{
	ASSERT_EQ(nvme_vorna__driver_open(), 0);
	orvex_test::ReportCapture capture(1);
	ASSERT_EQ(nvme_vorna__map_gpu_memory(dev_.ptr(), dev_.size(), &handle_), 0);
	char expected[128];
	snprintf(expected, sizeof(expected), "nvme_vorna: device memory %p-%p was mapped",
	         reinterpret_cast<void *>(dev_.ptr()),
	         reinterpret_cast<void *>(dev_.ptr() + dev_.size()));
	EXPECT_TRUE(capture.contains('I', expected)) << capture.dump();
	EXPECT_EQ(nvme_vorna__unmap_gpu_memory(handle_), 0);
}

TEST_F(NvmeVorna, InterruptedWaitIsRepeated)
{
	open_and_map();
	// Three waits are interrupted, so a read that finishes only after repeating each interrupted
	// wait makes four wait calls. Chunk two starts at page 11 of a file of 12 pages plus 7 bytes
	// and so runs past the end. Yet direct counts all 6 pages, and device_holds does not care
	// about bytes past the end.
	orvex_testbed_nvme_vorna_interrupt_waits(3);
	long waits = orvex_testbed_nvme_vorna_calls(kMemcpyWait);
	IoVec vec({{0, 2, 3}, {4 * page_size(), 11, 3}});
	// vfs starts nonzero so that its reset to 0 by the read is seen.
	uint32_t direct = 0, vfs = 9;
	ASSERT_EQ(nvme_vorna__read_file_iov(file_.path().c_str(), handle_, 0, vec.get(), &direct, &vfs), 0)
		<< orvex_test::take_error().message;
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(kMemcpyWait) - waits, 4);
	EXPECT_EQ(direct, 6u);
	EXPECT_EQ(vfs, 0u);
	EXPECT_TRUE(device_holds(dev_, file_, vec, 0, PastEof::Unspecified));
}

TEST_F(NvmeVorna, HandleZeroIsRefusedBeforeAnyCommand)
{
	open_and_map();
	long copies = orvex_testbed_nvme_vorna_calls(kMemcpySsdToGpu);
	long waits = orvex_testbed_nvme_vorna_calls(kMemcpyWait);
	int fds = orvex_test::count_open_fds();
	IoVec vec({{0, 0, 1}});
	uint32_t direct = 77;
	// Handle 0 is refused with EINVAL before any copy or wait command and before any descriptor is
	// left open. A null vfs pointer is accepted.
	EXPECT_EQ(nvme_vorna__read_file_iov(file_.path().c_str(), 0, 0, vec.get(), &direct, nullptr), -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_EQ(err.errcode, EINVAL);
	EXPECT_EQ(err.message, "nvme_vorna: invalid iomap_handle 0 for '" + file_.path() + "'");
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(kMemcpySsdToGpu), copies);
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(kMemcpyWait), waits);
	EXPECT_EQ(orvex_test::count_open_fds(), fds);
	EXPECT_EQ(direct, 77u);
}

// The command to fail, the errno it fails with, and the exact error message expected. These driver
// messages end in a newline.
struct CommandFailure
{
	unsigned long request;
	int err;
	std::string message;
};

TEST_F(NvmeVorna, FailedCommandsReleaseTheFile)
{
	open_and_map();
	int fds = orvex_test::count_open_fds();
	const std::vector<CommandFailure> cases = {
		{kMemcpySsdToGpu, EFAULT, "nvme_vorna: failed on MEMCPY_SSD2GPU_RAW: Bad address\n"},
		{kMemcpyWait, EIO, "nvme_vorna: failed on MEMCPY_WAIT: Input/output error\n"},
	};
	IoVec vec({{0, 0, 2}});
	for (const CommandFailure &c : cases)
	{
		SCOPED_TRACE(c.message);
		// Arranges for this one kind of command to fail with c.err during the read that follows.
		orvex_testbed_nvme_vorna_fail(c.request, 1, c.err);
		uint32_t direct = 77;
		EXPECT_EQ(nvme_vorna__read_file_iov(file_.path().c_str(), handle_, 0, vec.get(), &direct, nullptr), -1);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.errcode, c.err);
		EXPECT_EQ(err.message, c.message);
		EXPECT_EQ(direct, 77u);
		// The driver's copy may briefly keep the file referenced after a failed wait, so the count
		// is polled rather than compared at once.
		EXPECT_TRUE(fds_settle_at(fds));
	}
}

TEST_F(NvmeVorna, ReadAfterCloseFails)
{
	open_and_map();
	// The handle is still passed after close. The read gets as far as the copy command and fails
	// there with EBADF.
	nvme_vorna__driver_close();
	IoVec vec({{0, 0, 1}});
	EXPECT_EQ(nvme_vorna__read_file_iov(file_.path().c_str(), handle_, 0, vec.get(), nullptr, nullptr), -1);
	orvex_test::PendingError err = orvex_test::take_error();
	EXPECT_EQ(err.errcode, EBADF);
	EXPECT_EQ(err.message, "nvme_vorna: failed on MEMCPY_SSD2GPU_RAW: Bad file descriptor\n");
}

} // namespace
