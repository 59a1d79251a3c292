// The stand-in kernel NVMe driver: it serves only the control file, passes
// every other descriptor to the real calls, maps device memory, copies file
// pages on a worker thread that MEMCPY_WAIT waits for, and injects faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gpudirect/nvme_vorna_abi.h"
#include "orvex_testbed.h"
#include "standin_cuda_api.h"
#include "test_support.h"

namespace {

namespace nv = orvex::nvme_vorna;

// One chunk entry; the request passes the vector's address. Pages from first_page*kPage are copied
// to the region start + request offset + dest_offset.
struct IoChunk
{
	uint64_t dest_offset;
	uint32_t first_page;
	uint32_t num_pages;
};

constexpr uint32_t kPage = 4096;

// Same scheme as the cuFile test with another multiplier. Byte 0 is 0 and byte 4096 is (4096*29 +
// 1) & 0xff = 1, so pages differ.
std::string pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++)
		s[i] = static_cast<char>((i * 29 + i / kPage) & 0xff);
	return s;
}

class StandinNvmeVorna : public ::testing::Test
{
protected:
	static constexpr size_t kFileSize = 5 * kPage + 300;
	static constexpr size_t kRegion = 16 * kPage;

	void SetUp() override
	{
		// The control file is an empty regular file under proc/. The next test shows that a
		// directory or another name is not served.
		ASSERT_EQ(mkdir((dir_.path() + "/proc").c_str(), 0755), 0);
		control_path_ = dir_.write_file("proc/nvme-vorna", "");
		content_ = pattern(kFileSize);
		data_path_ = dir_.write_file("data", content_);
		// One page more than kRegion, so regions can start at dev_+kPage and the refusal cases can
		// reach just past the allocation.
		ASSERT_EQ(cuMemAlloc_v2(&dev_, kRegion + kPage), 0);
		ASSERT_EQ(cuMemsetD8_v2(dev_, 0xee, kRegion + kPage), 0);
		control_ = open(control_path_.c_str(), O_RDONLY);
		ASSERT_GE(control_, 0);
		data_ = open(data_path_.c_str(), O_RDONLY);
		ASSERT_GE(data_, 0);
	}

	void TearDown() override
	{
		close(data_);
		close(control_);
		cuMemFree_v2(dev_);
		orvex_testbed_nvme_vorna_reset();
	}

	// Returns the new handle, or 0 with the errno in *err when the ioctl fails.
	uint64_t map(CUdeviceptr addr, uint64_t length, int *err = nullptr)
	{
		nv::MapGpuMemory rec{};
		rec.vaddress = addr;
		rec.length = length;
		int rc = ioctl(control_, nv::MAP_GPU_MEMORY, &rec);
		if (err)
			*err = rc == 0 ? 0 : errno;
		return rc == 0 ? rec.iomap_handle : 0;
	}

	// Submits the chunks; 0 and the task id, or the errno.
	int submit(uint64_t handle, uint64_t offset, const std::vector<IoChunk> &chunks, uint64_t *task,
	           int fd = -1)
	{
		nv::MemCopySsdToGpuRaw rec{};
		rec.iomap_handle = handle;
		rec.offset = offset;
		rec.file_desc = fd < 0 ? data_ : fd;
		rec.nr_chunks = static_cast<uint32_t>(chunks.size());
		// Every request uses page-sized chunks, and by default it reads the fixture's data file.
		rec.chunk_sz = kPage;
		rec.chunks = reinterpret_cast<uint64_t>(chunks.data());
		if (ioctl(control_, nv::MEMCPY_SSD2GPU_RAW, &rec) != 0)
			return errno;
		*task = rec.copy_task_id;
		return 0;
	}

	// Returns 0 when the task finished, otherwise the errno MEMCPY_WAIT reported.
	int wait(uint64_t task)
	{
		nv::MemCopyWait rec{};
		rec.copy_task_id = task;
		return ioctl(control_, nv::MEMCPY_WAIT, &rec) == 0 ? 0 : errno;
	}

	std::string device_bytes(size_t offset, size_t len)
	{
		std::string out(len, '\0');
		EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), dev_ + offset, len), 0);
		return out;
	}

	orvex_test::TempDir dir_;
	std::string control_path_, data_path_, content_;
	CUdeviceptr dev_ = 0;
	int control_ = -1;
	int data_ = -1;
};

TEST_F(StandinNvmeVorna, OnlyAnExistingRegularControlFileIsServed)
{
	// SetUp's control_ is the one served descriptor. openat is counted as well, and close takes it
	// back off.
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 1);
	int second = openat(AT_FDCWD, control_path_.c_str(), O_RDONLY);
	ASSERT_GE(second, 0);
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 2);
	EXPECT_EQ(close(second), 0);
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 1);

	// A directory of that name, another name, and a missing file are not it.
	orvex_test::TempDir other;
	ASSERT_EQ(mkdir((other.path() + "/proc").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((other.path() + "/proc/nvme-vorna").c_str(), 0755), 0);
	int dir = open((other.path() + "/proc/nvme-vorna").c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	std::string lookalike = dir_.write_file("proc/xnvme-vorna", "");
	int look = open(lookalike.c_str(), O_RDONLY);
	ASSERT_GE(look, 0);
	// A missing path fails in the real open with ENOENT, and the count stays 1.
	EXPECT_LT(open((other.path() + "/nope/proc/nvme-vorna").c_str(), O_RDONLY), 0);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(orvex_testbed_nvme_vorna_open_descriptors(), 1);

	long maps = orvex_testbed_nvme_vorna_calls(nv::MAP_GPU_MEMORY);
	nv::MapGpuMemory rec{};
	rec.vaddress = dev_;
	rec.length = kPage;
	for (int fd : {dir, look}) {
		EXPECT_EQ(ioctl(fd, nv::MAP_GPU_MEMORY, &rec), -1);
		// Neither descriptor is counted as a MAP_GPU_MEMORY call, which the check below confirms.
		EXPECT_EQ(errno, ENOTTY) << "the real ioctl answers for other files";
	}
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(nv::MAP_GPU_MEMORY), maps);
	close(dir);
	close(look);

	// An unknown request number on the real control descriptor is also refused with ENOTTY.
	EXPECT_EQ(ioctl(control_, 0x1234, &rec), -1);
	EXPECT_EQ(errno, ENOTTY);
}

TEST_F(StandinNvmeVorna, OtherDescriptorsReachTheRealCalls)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(write(fds[1], "abc", 3), 3);
	int pending = 0;
	EXPECT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
	EXPECT_EQ(pending, 3);
	EXPECT_EQ(close(fds[0]), 0);
	EXPECT_EQ(close(fds[1]), 0);
	// A double close reaches the real close, which reports EBADF.
	EXPECT_EQ(close(fds[1]), -1);
	EXPECT_EQ(errno, EBADF);

	// The mode of a created file gets through.
	mode_t mask = umask(0);
	umask(mask);
	std::string created = dir_.path() + "/created";
	int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
	close(fd);
}

TEST_F(StandinNvmeVorna, MappedRegionsLieInOneDeviceAllocation)
{
	int err = 0;
	// Overlapping regions of one allocation are allowed, and each gets its own handle.
	uint64_t h1 = map(dev_, kRegion, &err);
	EXPECT_EQ(err, 0);
	EXPECT_NE(h1, 0u);
	uint64_t h2 = map(dev_ + kPage, kRegion, &err);
	EXPECT_NE(h2, 0u);
	EXPECT_NE(h2, h1);
	char host[16];
	struct
	{
		CUdeviceptr addr;
		uint64_t length;
	} refused[] = {
		{dev_, kRegion + 2 * kPage},               // past the allocation
		{dev_, 0},                                  // empty
		{reinterpret_cast<CUdeviceptr>(host), 16},  // host memory
		{dev_ + kRegion + kPage, kPage},            // just past it
	};
	for (const auto &r : refused) {
		EXPECT_EQ(map(r.addr, r.length, &err), 0u);
		EXPECT_EQ(err, EINVAL);
	}
}

TEST_F(StandinNvmeVorna, CopiesPagesToTheRegionAndStopsAtTheEndOfTheFile)
{
	uint64_t handle = map(dev_ + kPage, kRegion - kPage);
	ASSERT_NE(handle, 0u);
	// The file has 5 full pages plus 300 bytes. Chunk 3 gets page 4 and the 300-byte tail of page
	// 5, and page 6 does not exist.
	std::vector<IoChunk> chunks = {
		{2 * kPage, 0, 2},  // file pages 0-1
		{0, 3, 1},          // page 3, out of order
		{6 * kPage, 4, 3},  // page 4 and the 300-byte tail; page 6 past the end
		{10 * kPage, 9, 2}, // wholly past the end
	};
	uint64_t task = 0;
	ASSERT_EQ(submit(handle, kPage, chunks, &task), 0);
	EXPECT_NE(task, 0u);
	ASSERT_EQ(wait(task), 0);
	size_t base = 2 * kPage; // region offset kPage, request offset kPage
	EXPECT_EQ(device_bytes(base + 2 * kPage, 2 * kPage), content_.substr(0, 2 * kPage));
	EXPECT_EQ(device_bytes(base, kPage), content_.substr(3 * kPage, kPage));
	EXPECT_EQ(device_bytes(base + 6 * kPage, kPage + 300), content_.substr(4 * kPage));
	// The rest of chunk 3's third page and the next page stay 0xee: 2*kPage - 300 bytes were never
	// written.
	EXPECT_EQ(device_bytes(base + 7 * kPage + 300, 2 * kPage - 300), std::string(2 * kPage - 300, '\xee'));
	EXPECT_EQ(device_bytes(base + 10 * kPage, 2 * kPage), std::string(2 * kPage, '\xee'));
	EXPECT_EQ(lseek(data_, 0, SEEK_CUR), 0);

	// A finished task is removed by its wait, so a second wait is treated like an unknown id.
	EXPECT_EQ(wait(task), ENOENT) << "a task is waited for once";
	EXPECT_EQ(wait(0x1234), ENOENT);
}

TEST_F(StandinNvmeVorna, CopyRequestsAreCheckedBeforeAnythingStarts)
{
	uint64_t handle = map(dev_, 4 * kPage);
	ASSERT_NE(handle, 0u);
	uint64_t task = 0;
	// Handle 0 and an unknown handle give EINVAL. A chunk that does not fit the region gives
	// ERANGE.
	EXPECT_EQ(submit(0, 0, {{0, 0, 1}}, &task), EINVAL);
	EXPECT_EQ(submit(handle + 1000, 0, {{0, 0, 1}}, &task), EINVAL);
	EXPECT_EQ(submit(handle, 0, {{0, 0, 5}}, &task), ERANGE);
	// Request offset 3*kPage + dest kPage + one page is 5 pages in a 4-page region.
	EXPECT_EQ(submit(handle, 3 * kPage, {{kPage, 0, 1}}, &task), ERANGE);
	// A dest_offset near 2^64 would wrap when added. The whole request is refused even though its
	// first chunk fits, and nothing is copied.
	EXPECT_EQ(submit(handle, 0, {{0, 0, 1}, {~0ULL - 10, 0, 1}}, &task), ERANGE);
	// An offset past the region passes when there are no chunks to place.
	EXPECT_EQ(submit(handle, 5 * kPage, {}, &task), 0) << "no chunk, nothing to check";
	EXPECT_EQ(wait(task), 0);
	EXPECT_EQ(submit(handle, 0, {{0, 0, 1}}, &task, 9999), EBADF);
	// None of the refused submissions above wrote to the region.
	EXPECT_EQ(device_bytes(0, 4 * kPage), std::string(4 * kPage, '\xee'));

	// A read error shows at the wait, with its errno.
	int dir = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	// A directory is a valid descriptor, so submission succeeds. The read error comes back from
	// the wait even though the descriptor is closed before it.
	ASSERT_EQ(submit(handle, 0, {{0, 0, 1}}, &task, dir), 0);
	close(dir);
	EXPECT_EQ(wait(task), EISDIR);
}

TEST_F(StandinNvmeVorna, InjectedFaultsAndInterruptedWaits)
{
	uint64_t handle = map(dev_, kRegion);
	ASSERT_NE(handle, 0u);
	// The count starts after the injection: the next map succeeds, the second fails with EIO, and
	// the third works again.
	orvex_testbed_nvme_vorna_fail(nv::MAP_GPU_MEMORY, 2, EIO);
	int err = 0;
	EXPECT_NE(map(dev_, kPage, &err), 0u);
	EXPECT_EQ(map(dev_, kPage, &err), 0u);
	EXPECT_EQ(err, EIO);
	EXPECT_NE(map(dev_, kPage, &err), 0u);

	orvex_testbed_nvme_vorna_fail(nv::MEMCPY_SSD2GPU_RAW, 1, ENOMEM);
	uint64_t task = 0;
	EXPECT_EQ(submit(handle, 0, {{0, 0, 1}}, &task), ENOMEM);

	long waits = orvex_testbed_nvme_vorna_calls(nv::MEMCPY_WAIT);
	ASSERT_EQ(submit(handle, 0, {{0, 0, 1}}, &task), 0);
	// The next two waits fail with EINTR. The task survives them, every attempt is counted, and
	// the third wait returns 0 with the page copied.
	orvex_testbed_nvme_vorna_interrupt_waits(2);
	EXPECT_EQ(wait(task), EINTR);
	EXPECT_EQ(wait(task), EINTR);
	EXPECT_EQ(wait(task), 0);
	EXPECT_EQ(orvex_testbed_nvme_vorna_calls(nv::MEMCPY_WAIT), waits + 3);
	EXPECT_EQ(device_bytes(0, kPage), content_.substr(0, kPage));
}

TEST_F(StandinNvmeVorna, ManyThreadsCopyAndWaitAtOnce)
{
	uint64_t handle = map(dev_, kRegion);
	ASSERT_NE(handle, 0u);
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (uint32_t t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 20; i++) {
				uint64_t task = 0;
				// Thread t writes two pages at t*2*kPage from file page t%5, so the four
				// destinations do not overlap within kRegion.
				std::vector<IoChunk> chunks = {{t * 2 * kPage, t % 5, 2}};
				if (submit(handle, 0, chunks, &task) != 0 || wait(task) != 0)
					failures++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
	// Thread 2's destination holds file pages 2 and 3.
	EXPECT_EQ(device_bytes(2 * 2 * kPage, 2 * kPage), content_.substr(2 * kPage, 2 * kPage));
}

// Runs the probe (which does not link the stand-in) on the control file,
// with the given LD_PRELOAD, and returns the errno it printed.
int probe_errno(const std::string &control, const char *preload)
{
	std::vector<std::string> env_strings;
	// Inherited LD_PRELOAD and ASAN_OPTIONS are dropped so that only the preload given here
	// applies.
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
			env_strings.push_back(*e);
	if (preload)
		env_strings.push_back(std::string("LD_PRELOAD=") + preload);
	// An address-sanitized probe wants its runtime first; the preload comes
	// before it, which is harmless here.
	const char *asan = getenv("ASAN_OPTIONS");
	env_strings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
	// The pointers are taken only after env_strings is complete, since a later push_back could
	// move the strings.
	std::vector<char *> env;
	for (auto &e : env_strings)
		env.push_back(e.data());
	env.push_back(nullptr);

	int out[2];
	if (pipe(out) != 0)
		return -1;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// The probe's stdout goes to the pipe. The parent closes its copy of the write end so the read
	// loop ends when the probe exits.
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	std::string probe = NVME_VORNA_PROBE;
	char *argv[] = {probe.data(), const_cast<char *>(control.c_str()), nullptr};
	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	std::string text;
	char buf[64];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	// A failed spawn, an abnormal exit or a non-zero exit gives -1. Otherwise the printed number
	// is parsed.
	if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return atoi(text.c_str());
}

TEST_F(StandinNvmeVorna, PreloadedItServesAProgramThatDoesNotLinkIt)
{
	EXPECT_EQ(probe_errno(control_path_, nullptr), ENOTTY) << "the kernel's answer for a plain file";
	EXPECT_EQ(probe_errno(control_path_, NVME_VORNA_STANDIN), EINVAL) << "the stand-in refused the region";
}

} // namespace
