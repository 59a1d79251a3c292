// What the readers do with files that are not what a careful caller hands
// over: special files, files that grow or move while they are open, and
// destinations at the far end of the address arithmetic.  Also: every
// descriptor the library opens is closed on exec.
#include "transport_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace transport_test;

namespace {

// The descriptors of this process that name `path`, with their FD_CLOEXEC.
std::vector<std::pair<int, bool>> descriptors_of(const std::string &path)
{
	std::vector<std::pair<int, bool>> found;
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return found;
	while (struct dirent *de = readdir(dir))
	{
		int fd = atoi(de->d_name);
		char target[4096];
		std::string link = std::string("/proc/self/fd/") + de->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n <= 0 || de->d_name[0] == '.')
			continue;
		target[n] = '\0';
		if (path == target)
			found.push_back({fd, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
	}
	closedir(dir);
	return found;
}

class FileEdges : public ::testing::Test
{
protected:
	void SetUp() override
	{
		alarm(120); // a read that blocks ends the test instead of hanging it
		reset_platform();
		fds_before_ = orvex_test::count_open_fds();
		ASSERT_EQ(cufile__driver_open_v2(), 0);
		ASSERT_EQ(cufile__map_gpu_memory_v2(dev_.ptr(), dev_.size()), 0);
		ASSERT_EQ(cufile__register_stream_v3(stream_.get(), 0), 0);
		ASSERT_EQ(cufile__register_stream_v3(held_stream_.get(), 0), 0);
	}

	void TearDown() override
	{
		stream_.synchronize();
		held_stream_.synchronize();
		cufile__deregister_stream_v3(stream_.get());
		cufile__deregister_stream_v3(held_stream_.get());
		cufile__unmap_gpu_memory_v2(dev_.ptr());
		cufile__driver_close_v2();
		orvex_test::take_error();
		EXPECT_EQ(orvex_test::count_open_fds(), fds_before_);
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
		alarm(0);
	}

	// The three cuFile-side read entry points on one path and vector; each
	// outcome is checked right after its read (the destination starts
	// filled with kSentinel).  An asynchronous read whose host function
	// found a failure counts as -2.
	struct Outcome
	{
		const char *entry;
		int rc;
		uint32_t pages;
	};
	void read_everywhere(const std::string &path, const IoVec &vec, off_t request_offset,
	                     const std::function<void(const Outcome &)> &check)
	{
		uint32_t direct = 0, vfs = 0, status = 99;
		std::vector<char> host(3 * page_size());
		auto done = [&](const char *entry, int rc) {
			SCOPED_TRACE(entry);
			check({entry, rc, rc == 0 ? direct + vfs : 0});
			direct = vfs = 0;
			dev_.fill_sentinel();
		};
		dev_.fill_sentinel();
		done("vfs_fallback",
		     vfs_fallback__read_file_iov(path.c_str(), dev_.ptr(), request_offset, host.data(),
		                                 host.size(), 0, vec.get(), &direct, &vfs));
		done("cufile", cufile__read_file_iov_v3(path.c_str(), dev_.ptr(), request_offset,
		                                        vec.get(), &direct, &vfs));
		int rc = cufile__read_file_async_iov_v3(path.c_str(), dev_.ptr(), request_offset,
		                                        vec.get(), stream_.get(), &status, &direct, &vfs);
		stream_.synchronize();
		done("cufile_async", rc == 0 && status != 0 ? -2 : rc);
	}

	// Holds the file's record (one reference) until the gate opens.
	void hold(const std::string &path, StreamGate &)
	{
		IoVec one({{0, 0, 1}});
		uint32_t direct, vfs;
		ASSERT_EQ(cufile__read_file_async_iov_v3(path.c_str(), held_dev_.ptr(), 0, one.get(),
		                                         held_stream_.get(), &held_status_, &direct,
		                                         &vfs),
		          0);
	}

	orvex_test::TempDir dir_;
	DeviceBuffer dev_{24 * page_size()};
	DeviceBuffer held_dev_{page_size()};
	Stream stream_, held_stream_;
	uint32_t held_status_ = 99;
	int fds_before_ = 0;
};

TEST_F(FileEdges, SpecialFilesAreRefusedWithoutOpeningThem)
{
	std::string fifo = dir_.path() + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	struct Case
	{
		std::string path;
		int errcode;
	};
	for (const Case &c : {Case{fifo, EINVAL}, Case{"/dev/null", EINVAL}, Case{dir_.path(), EISDIR}})
	{
		SCOPED_TRACE(c.path);
		orvex_test::ReportCapture capture(2);
		uint32_t direct = 7, vfs = 7;
		IoVec vec({{0, 0, 1}});
		EXPECT_EQ(nvme_vorna__read_file_iov(c.path.c_str(), 1, 0, vec.get(), &direct, &vfs), -1);
		orvex_test::PendingError err = orvex_test::take_error();
		EXPECT_EQ(err.message, "'" + c.path + "' is not a regular file");
		EXPECT_EQ(err.errcode, c.errcode);
		read_everywhere(c.path, vec, 0, [&](const Outcome &o) {
			EXPECT_EQ(o.rc, -1);
			EXPECT_EQ(orvex_test::take_error().message, "'" + c.path + "' is not a regular file");
		});
		EXPECT_EQ(direct, 7u);
		EXPECT_EQ(capture.at_level('I').size() + capture.at_level('D').size(), 0u)
			<< capture.dump();
	}
}

TEST_F(FileEdges, EveryDescriptorIsClosedOnExec)
{
	PatternFile file(dir_, "data", 8 * page_size());
	// The record's descriptor, held by a read in flight.
	{
		StreamGate gate(held_stream_.get());
		hold(file.path(), gate);
		auto fds = descriptors_of(file.path());
		ASSERT_EQ(fds.size(), 1u);
		EXPECT_TRUE(fds[0].second) << "descriptor " << fds[0].first;
	}
	held_stream_.synchronize();

	// The buffered descriptor the VFS read opens beside a cuFile record,
	// looked at in the middle of the read.
	static std::string watched;
	static std::vector<std::pair<int, bool>> seen;
	watched = file.path();
	seen.clear();
	orvex_testbed_cuda_on_copy_to_device(
		[](void *) {
			for (auto fd : descriptors_of(watched))
				seen.push_back(fd);
		},
		nullptr);
	std::vector<char> host(page_size());
	IoVec vec({{0, 0, 2}});
	uint32_t direct = 0, vfs = 0;
	EXPECT_EQ(vfs_fallback__read_file_iov(file.path().c_str(), dev_.ptr(), 0, host.data(),
	                                      host.size(), 0, vec.get(), &direct, &vfs),
	          0);
	orvex_testbed_cuda_on_copy_to_device(nullptr, nullptr);
	EXPECT_EQ(seen.size(), 4u) << "two descriptors during each of two copies";
	for (auto [fd, cloexec] : seen)
		EXPECT_TRUE(cloexec) << "descriptor " << fd;
}

// A file extended while its record is held (by a read in flight) is read up
// to its new end; chunks wholly past the end are still skipped and not
// counted, and one that crosses the end is counted whole.
TEST_F(FileEdges, FileGrownWhileItsRecordIsHeldIsReadToItsNewEnd)
{
	PatternFile file(dir_, "data", 8 * page_size());
	ASSERT_EQ(truncate(file.path().c_str(), 4 * page_size()), 0);
	StreamGate gate(held_stream_.get());
	hold(file.path(), gate);

	// Now the pattern's remaining pages are written: the file is whole again.
	{
		PatternFile whole(dir_, "data.whole", 8 * page_size());
		std::string bytes = orvex_test::read_file(whole.path());
		FILE *dst = fopen(file.path().c_str(), "r+b");
		ASSERT_TRUE(dst);
		ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), dst), bytes.size());
		fclose(dst);
	}

	IoVec vec({{0, 0, 6}, {6 * page_size(), 6, 4}, {12 * page_size(), 9, 2}});
	read_everywhere(file.path(), vec, 0, [&](const Outcome &o) {
		EXPECT_EQ(o.rc, 0) << orvex_test::take_error().message;
		EXPECT_EQ(o.pages, 10u) << "6 read, 4 counted whole across the end, 2 skipped";
		EXPECT_TRUE(device_holds(dev_, file, vec, 0));
	});
	gate.release();
}

// The VFS read of a cuFile-registered file opens a second, buffered
// descriptor: through the record's own descriptor, so a rename of the path
// meanwhile cannot hand it another file.
TEST_F(FileEdges, BufferedReopenFollowsTheRecordNotThePath)
{
	PatternFile file(dir_, "data", 4 * page_size());
	struct Swap
	{
		std::string path;
		std::string other;
		bool done = false;
	} swap{file.path(), dir_.write_file("other", std::string(4 * page_size(), 'x'))};
	orvex_testbed_cufile_on_handle_register(
		[](int, void *arg) {
			auto *s = static_cast<Swap *>(arg);
			if (s->done)
				return;
			s->done = true;
			rename(s->path.c_str(), (s->path + ".moved").c_str());
			rename(s->other.c_str(), s->path.c_str());
		},
		&swap);
	std::vector<char> host(page_size());
	IoVec vec({{0, 0, 4}});
	uint32_t direct = 0, vfs = 0;
	dev_.fill_sentinel();
	EXPECT_EQ(vfs_fallback__read_file_iov(file.path().c_str(), dev_.ptr(), 0, host.data(),
	                                      host.size(), 0, vec.get(), &direct, &vfs),
	          0)
		<< orvex_test::take_error().message;
	orvex_testbed_cufile_on_handle_register(nullptr, nullptr);
	ASSERT_TRUE(swap.done) << "the file was not registered with cuFile";
	EXPECT_EQ(vfs, 4u);
	EXPECT_TRUE(device_holds(dev_, file, vec, 0)) << "the moved file's pages were read";
}

// Destinations are offsets added modulo 2^64, like the device addresses they
// make: a request offset and a chunk offset that add up past 2^63 must not
// overflow (UBSan) and must land where the wrapped sum points.
TEST_F(FileEdges, DestinationOffsetsWrapWithoutOverflow)
{
	PatternFile file(dir_, "data", 4 * page_size());
	// INT64_MIN + (2^63 + one page) is one page, modulo 2^64.
	IoVec vec({{(uint64_t{1} << 63) + page_size(), 0, 4}});
	IoVec landed({{page_size(), 0, 4}});
	read_everywhere(file.path(), vec, INT64_MIN, [&](const Outcome &o) {
		EXPECT_EQ(o.rc, 0) << orvex_test::take_error().message;
		EXPECT_EQ(o.pages, 4u);
		EXPECT_TRUE(device_holds(dev_, file, landed, 0));
	});
}

} // namespace
