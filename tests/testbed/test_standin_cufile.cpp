// The stand-in cuFile: driver open and properties, registration checks,
// reads that honour file and buffer offsets exactly, stream-ordered reads
// that take their parameters when they execute, and injected faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvex_testbed.h"
#include "standin_cufile_api.h"
#include "test_support.h"

namespace {

// Status that every call in these tests returns once the driver is closed: properties, a second
// close, and handle registration alike.
constexpr int kNotOpen = 5001;

// The binary layout that the library's own declarations also fix.
static_assert(sizeof(CUfileError_t) == 8);
static_assert(sizeof(CUfileDescr_t) == 24);
static_assert(offsetof(CUfileDescr_t, handle) == 8);
static_assert(offsetof(CUfileDescr_t, fs_ops) == 16);
static_assert(sizeof(CUfileDrvProps_t) == 56);
static_assert(offsetof(CUfileDrvProps_t, nvfs.poll_thresh_size) == 8);
static_assert(offsetof(CUfileDrvProps_t, nvfs.max_direct_io_size) == 16);
static_assert(offsetof(CUfileDrvProps_t, nvfs.dstatusflags) == 24);
static_assert(offsetof(CUfileDrvProps_t, nvfs.dcontrolflags) == 28);
static_assert(offsetof(CUfileDrvProps_t, fflags) == 32);
static_assert(offsetof(CUfileDrvProps_t, max_batch_io_timeout_msecs) == 52);

// Adds the page index to a per-byte value so equal offsets in different pages differ, and a read
// from the wrong page shows. For example, byte 0 is 0, while byte 4096 is (4096*131 + 1) & 0xff =
// 1.
std::string pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++)
		s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
	return s;
}

// Owns one descriptor and closes it on scope exit. A failed open leaves a negative value, which is
// never closed, so tests can wrap open() before checking its result.
class Fd
{
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

class StandinCufile : public ::testing::Test
{
protected:
	// Three full pages plus a 100-byte tail, so reads can be clipped both at a page boundary and
	// inside an unaligned last page.
	static constexpr size_t kFileSize = 3 * 4096 + 100;
	static constexpr size_t kBufSize = 64 * 1024;

	// Fills the whole device buffer with 0xee so any byte a read did not write can be told apart
	// from file data.
	void SetUp() override
	{
		content_ = pattern(kFileSize);
		path_ = dir_.write_file("data", content_);
		ASSERT_EQ(cuFileDriverOpen().err, 0);
		ASSERT_EQ(cuMemAlloc_v2(&dev_, kBufSize), 0);
		ASSERT_EQ(cuMemsetD8_v2(dev_, 0xee, kBufSize), 0);
	}

	// Reset runs after close so counters, injected faults and setter values from one test never
	// reach the next.
	void TearDown() override
	{
		cuMemFree_v2(dev_);
		cuFileDriverClose_v2();
		orvex_testbed_cufile_reset();
		orvex_testbed_cuda_reset();
	}

	// Registers the file opened with flags; null on refusal, status in *st.
	CUfileHandle_t register_fd(int fd, CUfileError_t *st = nullptr)
	{
		CUfileDescr_t descr{};
		descr.type = 1;
		descr.handle.fd = fd;
		// Preset to a non-null value so that a nullptr result proves the call wrote null on
		// refusal, rather than leaving the output untouched.
		CUfileHandle_t fh = reinterpret_cast<CUfileHandle_t>(0x1);
		CUfileError_t s = cuFileHandleRegister(&fh, &descr);
		if (st)
			*st = s;
		return fh;
	}

	std::string device_bytes(size_t offset, size_t len)
	{
		std::string out(len, '\0');
		EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), dev_ + offset, len), 0);
		return out;
	}

	void *base() const { return reinterpret_cast<void *>(dev_); }

	orvex_test::TempDir dir_;
	std::string path_;
	std::string content_;
	CUdeviceptr dev_ = 0;
};

TEST_F(StandinCufile, PropertiesNeedTheOpenDriverAndFollowTheSetters)
{
	CUfileDrvProps_t p{};
	ASSERT_EQ(cuFileDriverOpen().err, 0); // a second open is harmless
	ASSERT_EQ(cuFileDriverGetProperties(&p).err, 0);
	EXPECT_EQ(p.nvfs.major_version, 2u);
	EXPECT_EQ(p.nvfs.minor_version, 17u);
	EXPECT_EQ(p.nvfs.poll_thresh_size, 4u);
	EXPECT_EQ(p.nvfs.max_direct_io_size, 16384u);
	EXPECT_EQ(p.nvfs.dstatusflags, 1u << 4);
	EXPECT_EQ(p.nvfs.dcontrolflags, 0u);
	EXPECT_EQ(p.fflags, 1u << 2);

	ASSERT_EQ(cuFileDriverSetPollMode(true, 64).err, 0);
	ASSERT_EQ(cuFileDriverSetMaxDirectIOSize(1024).err, 0);
	ASSERT_EQ(cuFileDriverSetMaxCacheSize(77).err, 0);
	ASSERT_EQ(cuFileDriverSetMaxPinnedMemSize(88).err, 0);
	ASSERT_EQ(cuFileDriverGetProperties(&p).err, 0);
	EXPECT_EQ(p.nvfs.poll_thresh_size, 64u);
	EXPECT_EQ(p.nvfs.dcontrolflags, 1u);
	EXPECT_EQ(p.nvfs.max_direct_io_size, 1024u);
	EXPECT_EQ(p.max_device_cache_size, 77u);
	EXPECT_EQ(p.max_device_pinned_mem_size, 88u);
	EXPECT_EQ(orvex_testbed_cufile_poll_mode(), 1);
	ASSERT_EQ(cuFileDriverSetPollMode(false, 64).err, 0);
	EXPECT_EQ(orvex_testbed_cufile_poll_mode(), 0);
	// This testbed accessor reads the properties directly; below it still answers after the driver
	// is closed, when cuFileDriverGetProperties returns kNotOpen.
	orvex_testbed_cufile_get_properties(&p);
	EXPECT_EQ(p.nvfs.dcontrolflags, 0u);

	ASSERT_EQ(cuFileDriverClose_v2().err, 0);
	EXPECT_EQ(orvex_testbed_cufile_driver_is_open(), 0);
	EXPECT_EQ(cuFileDriverGetProperties(&p).err, kNotOpen);
	EXPECT_EQ(cuFileDriverClose_v2().err, kNotOpen);
	// Reset brings back the defaults, so the 1024 set above reads 16384 again.
	orvex_testbed_cufile_reset();
	orvex_testbed_cufile_get_properties(&p);
	EXPECT_EQ(p.nvfs.max_direct_io_size, 16384u);
}

TEST_F(StandinCufile, HandleRegistrationWantsAnOpenDirectRegularFile)
{
	Fd buffered(open(path_.c_str(), O_RDONLY));
	Fd direct(open(path_.c_str(), O_RDONLY | O_DIRECT));
	Fd writer(open(path_.c_str(), O_WRONLY | O_DIRECT));
	int pipe_fds[2];
	ASSERT_EQ(pipe2(pipe_fds, O_DIRECT), 0); // a packet pipe carries O_DIRECT
	Fd pipe_out(pipe_fds[0]), pipe_in(pipe_fds[1]);
	ASSERT_GE(direct.get(), 0) << "this file system refuses O_DIRECT";
	CUfileError_t st;

	// Each refusal has its own status: no O_DIRECT, write-only, a pipe, and a negative descriptor.
	EXPECT_EQ(register_fd(buffered.get(), &st), nullptr);
	EXPECT_EQ(st.err, 5020);
	EXPECT_EQ(register_fd(writer.get(), &st), nullptr);
	EXPECT_EQ(st.err, 5019);
	EXPECT_EQ(register_fd(pipe_out.get(), &st), nullptr);
	EXPECT_EQ(st.err, 5018);
	EXPECT_EQ(register_fd(-1, &st), nullptr);
	EXPECT_EQ(st.err, 5025);

	int before = orvex_testbed_cufile_registered_handles();
	CUfileHandle_t fh = register_fd(direct.get(), &st);
	ASSERT_EQ(st.err, 0);
	EXPECT_NE(fh, nullptr);
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), before + 1);
	// A second registration of an already registered descriptor is refused, and the count of
	// handles stays at before + 1.
	EXPECT_EQ(register_fd(direct.get(), &st), nullptr);
	EXPECT_EQ(st.err, 5028);
	cuFileHandleDeregister(fh);
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), before);

	// The next cuFileHandleRegister fails with 5030 even though the descriptor is one that just
	// registered fine.
	orvex_testbed_cufile_fail("cuFileHandleRegister", 1, 5030, 0);
	EXPECT_EQ(register_fd(direct.get(), &st), nullptr);
	EXPECT_EQ(st.err, 5030);
	// With the driver closed, a valid direct descriptor is refused with kNotOpen instead.
	ASSERT_EQ(cuFileDriverClose_v2().err, 0);
	EXPECT_EQ(register_fd(direct.get(), &st), nullptr);
	EXPECT_EQ(st.err, kNotOpen);
}

TEST_F(StandinCufile, BufferRegistrationChecksTheDeviceAllocation)
{
	char host[16];
	int before = orvex_testbed_cufile_registered_buffers();
	EXPECT_EQ(cuFileBufRegister(base(), kBufSize, 0).err, 0);
	EXPECT_EQ(orvex_testbed_cufile_registered_buffers(), before + 1);
	// The same base address again, even with another size, is refused. A different start inside
	// the allocation, on the next line, is accepted even though it overlaps.
	EXPECT_EQ(cuFileBufRegister(base(), 4096, 0).err, 5023);
	EXPECT_EQ(cuFileBufRegister(reinterpret_cast<char *>(base()) + 4096, kBufSize - 4096, 0).err, 0);
	// 8192 + kBufSize runs 8192 bytes past the allocation, which is refused with a different
	// status from the host pointer below.
	EXPECT_EQ(cuFileBufRegister(reinterpret_cast<char *>(base()) + 8192, kBufSize, 0).err, 5014);
	EXPECT_EQ(cuFileBufRegister(host, sizeof host, 0).err, 5012);
	EXPECT_EQ(cuFileBufDeregister(host).err, 5024);
	EXPECT_EQ(cuFileBufDeregister(base()).err, 0);
	EXPECT_EQ(cuFileBufDeregister(reinterpret_cast<char *>(base()) + 4096).err, 0);
	// Deregistration removed the base entry, so a second one fails like the host pointer did.
	EXPECT_EQ(cuFileBufDeregister(base()).err, 5024);
	EXPECT_EQ(orvex_testbed_cufile_registered_buffers(), before);
}

TEST_F(StandinCufile, ReadsLandAtTheExactFileAndBufferOffsetsAndStopAtTheEnd)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	// expected is the byte count cuFileRead returns. It is clipped to the bytes left in the file:
	// from offset 4096, 3*4096+100-4096 = 2*4096+100 remain.
	struct Case
	{
		size_t size;
		off_t file_offset;
		off_t buf_offset;
		ssize_t expected;
	} cases[] = {
		{4096, 0, 0, 4096},
		{5000, 123, 777, 5000},            // unaligned everywhere
		{3 * 4096, 4096, 8192, 2 * 4096 + 100}, // clipped at the end of the file
		{4096, 3 * 4096, 100, 100},        // the unaligned tail page
		{4096, kFileSize, 0, 0},           // at the end of the file
		{0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		// The buffer is refilled for each case so the guard bytes on both sides of the destination
		// start at 0xee.
		ASSERT_EQ(cuMemsetD8_v2(dev_, 0xee, kBufSize), 0);
		ASSERT_EQ(cuFileRead(fh, base(), c.size, c.file_offset, c.buf_offset), c.expected)
			<< c.file_offset;
		EXPECT_EQ(device_bytes(c.buf_offset, c.expected), content_.substr(c.file_offset, c.expected));
		// The byte just after the data and, when there is one, the byte just before must still be
		// 0xee. This catches reads widened to page or alignment boundaries.
		EXPECT_EQ(device_bytes(c.buf_offset + c.expected, 1), "\xee") << "wrote past the bytes read";
		if (c.buf_offset > 0) {
			EXPECT_EQ(device_bytes(c.buf_offset - 1, 1), "\xee");
		}
	}
	// The reads take explicit offsets, so the descriptor's own file position must stay where open
	// left it.
	EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the file position moved";
	cuFileHandleDeregister(fh);
	// Synchronous reads report failure as a negated status. A deregistered handle gives -5027.
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), -5027);
}

TEST_F(StandinCufile, ReadsRefuseDestinationsOutsideTheAllocationOrRegistration)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	char host[4096];
	// kBufSize-4095 + 4096 ends one byte past the allocation, so the read is refused rather than
	// clipped.
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, kBufSize - 4095), -5014);
	// An offset at the very end of the allocation is treated like a host pointer, with the same
	// status.
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, kBufSize), -5012);
	EXPECT_EQ(cuFileRead(fh, host, 4096, 0, 0), -5012);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, -4096, 0), -5022);
	// Once part of the buffer is registered, reads must also fit the registration: 4096 + 4096 =
	// 8192 fits exactly, and 4097 overruns it by one byte.
	ASSERT_EQ(cuFileBufRegister(base(), 8192, 0).err, 0);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 4096), 4096);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 4097), -5017);
	EXPECT_EQ(cuFileBufDeregister(base()).err, 0);
	// The refused read with buffer offset 0 wrote nothing, so the first page is still 0xee.
	EXPECT_EQ(device_bytes(0, 4096), std::string(4096, '\xee'));
	cuFileHandleDeregister(fh);
}

TEST_F(StandinCufile, InjectedReadResultsShortenOrFailTheNthRead)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	// Injected results count reads from the injection: the 1st read is normal, the 2nd returns
	// 1000 and the 3rd returns -5, and later ones are normal again.
	orvex_testbed_cufile_read_result(2, 1000);
	orvex_testbed_cufile_read_result(3, -5);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), 4096);
	ASSERT_EQ(cuMemsetD8_v2(dev_, 0xee, kBufSize), 0);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), 1000);
	// A shortened read writes only the bytes it reports, so byte 1000 is still 0xee.
	EXPECT_EQ(device_bytes(0, 1001), content_.substr(0, 1000) + "\xee");
	ASSERT_EQ(cuMemsetD8_v2(dev_, 0xee, kBufSize), 0);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), -5);
	EXPECT_EQ(device_bytes(0, 1), "\xee");
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), 4096);

	// A failure injected into cuFileRead comes back negated, as -5044.
	orvex_testbed_cufile_fail("cuFileRead", 1, 5044, 0);
	EXPECT_EQ(cuFileRead(fh, base(), 4096, 0, 0), -5044);
	cuFileHandleDeregister(fh);
}

// Holds a stream at a host function until released, so that work queued
// behind it has been submitted but not executed.
class StreamGate
{
public:
	explicit StreamGate(CUstream stream)
	{
		// A captureless lambda converts to the plain function pointer cuLaunchHostFunc takes. The
		// gate is passed as user data, so it must outlive the stream's run of this function.
		EXPECT_EQ(cuLaunchHostFunc(stream, [](void *p) { static_cast<StreamGate *>(p)->wait(); }, this), 0);
	}
	void open()
	{
		// The flag is set under the lock so the host function cannot check it and then miss the
		// notify.
		std::lock_guard lock(mutex_);
		open_ = true;
		cv_.notify_all();
	}

private:
	void wait()
	{
		std::unique_lock lock(mutex_);
		// The predicate handles both spurious wakeups and an open() that came before the wait.
		cv_.wait(lock, [&] { return open_; });
	}
	std::mutex mutex_;
	std::condition_variable cv_;
	bool open_ = false;
};

TEST_F(StandinCufile, AsyncReadsTakeTheirParametersWhenTheStreamRunsThem)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	CUstream stream;
	ASSERT_EQ(cuStreamCreate(&stream, 0), 0);
	long calls_before = orvex_testbed_cufile_calls("cuFileReadAsync");

	StreamGate gate(stream);
	struct Slot
	{
		// Placeholder values present at submission. -99 in bytes_read marks a slot that has not
		// run.
		size_t size = 1;
		off_t file_offset = 0;
		off_t buf_offset = 0;
		ssize_t bytes_read = -99;
	} slots[3];
	for (Slot &s : slots)
		ASSERT_EQ(cuFileReadAsync(fh, base(), &s.size, &s.file_offset, &s.buf_offset, &s.bytes_read, stream).err, 0);
	slots[0] = {4096, 4096, 0, -99};
	slots[1] = {5000, 10, 8192, -99};
	// kFileSize - 50 leaves 50 bytes in the file, so this slot expects bytes_read 50.
	slots[2] = {4096, kFileSize - 50, 20000, -99};
	EXPECT_EQ(slots[0].bytes_read, -99) << "ran before the stream reached it";
	gate.open();
	ASSERT_EQ(cuStreamSynchronize(stream), 0);

	EXPECT_EQ(slots[0].bytes_read, 4096);
	EXPECT_EQ(slots[1].bytes_read, 5000);
	EXPECT_EQ(slots[2].bytes_read, 50);
	for (const Slot &s : slots)
		EXPECT_EQ(device_bytes(s.buf_offset, s.bytes_read), content_.substr(s.file_offset, s.bytes_read));
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileReadAsync"), calls_before + 3);
	// 5000 comes from slot 1's size, written after submission, not from the placeholder size 1.
	EXPECT_EQ(orvex_testbed_cufile_largest_read(), 5000u);

	// An injected read result applies when the request executes.
	Slot bad{4096, 0, 0, 0};
	// The injected -1 reaches bytes_read when the request executes, while submission still returns
	// status 0.
	orvex_testbed_cufile_read_result(1, -1);
	ASSERT_EQ(cuFileReadAsync(fh, base(), &bad.size, &bad.file_offset, &bad.buf_offset, &bad.bytes_read, stream).err, 0);
	ASSERT_EQ(cuStreamSynchronize(stream), 0);
	EXPECT_EQ(bad.bytes_read, -1);

	// Submission failures come back as the status.
	orvex_testbed_cufile_fail("cuFileReadAsync", 1, 5044, 0);
	EXPECT_EQ(cuFileReadAsync(fh, base(), &bad.size, &bad.file_offset, &bad.buf_offset, &bad.bytes_read, stream).err, 5044);
	// A failed host-function launch is reported as cuFile status 5011, with the CUDA error 719
	// carried in cu_err.
	orvex_testbed_cuda_fail("cuLaunchHostFunc", 1, 719);
	CUfileError_t st = cuFileReadAsync(fh, base(), &bad.size, &bad.file_offset, &bad.buf_offset, &bad.bytes_read, stream);
	EXPECT_EQ(st.err, 5011);
	EXPECT_EQ(st.cu_err, 719);
	// A null size pointer is refused at submission, before anything is queued.
	EXPECT_EQ(cuFileReadAsync(fh, base(), nullptr, &bad.file_offset, &bad.buf_offset, &bad.bytes_read, stream).err, 5022);

	ASSERT_EQ(cuStreamDestroy_v2(stream), 0);
	cuFileHandleDeregister(fh);
}

TEST_F(StandinCufile, AnAsyncReadOfAHandleDeregisteredBeforeItRunsFails)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	CUstream stream;
	ASSERT_EQ(cuStreamCreate(&stream, 0), 0);
	StreamGate gate(stream);
	size_t size = 4096;
	off_t file_offset = 0, buf_offset = 0;
	ssize_t bytes_read = 0;
	ASSERT_EQ(cuFileReadAsync(fh, base(), &size, &file_offset, &buf_offset, &bytes_read, stream).err, 0);
	// The handle is deregistered while the request waits behind the gate. It is checked when the
	// request executes, which gives the same -5027 as a synchronous read.
	cuFileHandleDeregister(fh);
	gate.open();
	ASSERT_EQ(cuStreamSynchronize(stream), 0);
	EXPECT_EQ(bytes_read, -5027);
	ASSERT_EQ(cuStreamDestroy_v2(stream), 0);
}

TEST_F(StandinCufile, StreamRegistrationIsCounted)
{
	CUstream stream;
	ASSERT_EQ(cuStreamCreate(&stream, 0), 0);
	int before = orvex_testbed_cufile_registered_streams();
	// Flags 0xf are accepted and 0x10 is refused. A second deregistration fails with the same
	// status as the bad flags.
	EXPECT_EQ(cuFileStreamRegister(stream, 0xf).err, 0);
	EXPECT_EQ(orvex_testbed_cufile_registered_streams(), before + 1);
	EXPECT_EQ(cuFileStreamRegister(stream, 0x10).err, 5022);
	EXPECT_EQ(cuFileStreamDeregister(stream).err, 0);
	EXPECT_EQ(cuFileStreamDeregister(stream).err, 5022);
	EXPECT_EQ(orvex_testbed_cufile_registered_streams(), before);
	ASSERT_EQ(cuStreamDestroy_v2(stream), 0);
}

TEST_F(StandinCufile, ManyThreadsReadAtOnceSynchronouslyAndOnTheirStreams)
{
	Fd fd(open(path_.c_str(), O_RDONLY | O_DIRECT));
	CUfileHandle_t fh = register_fd(fd.get());
	ASSERT_NE(fh, nullptr);
	constexpr int kThreads = 6;
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			// Each thread owns 8192 bytes of the device buffer: synchronous reads go to mine and
			// async reads to mine+4096. 4000 bytes fit each half, and thread 5 ends at 40960+8192,
			// inside kBufSize.
			off_t mine = t * 8192;
			CUstream stream;
			if (cuStreamCreate(&stream, 0) != 0) {
				failures++;
				return;
			}
			for (int i = 0; i < 20; i++) {
				// The modulus is kFileSize-4000 = 8388, so at + 4000 stays inside the file and
				// every read must return the full 4000 bytes.
				off_t at = (t * 997 + i * 131) % static_cast<off_t>(kFileSize - 4000);
				// Failures are counted, not asserted, inside the threads, and the total is checked
				// once on the main thread.
				if (cuFileRead(fh, base(), 4000, at, mine) != 4000 ||
				    device_bytes(mine, 4000) != content_.substr(at, 4000))
					failures++;
				size_t size = 4000;
				off_t buf_offset = mine + 4096;
				ssize_t got = 0;
				if (cuFileReadAsync(fh, base(), &size, &at, &buf_offset, &got, stream).err != 0 ||
				    cuStreamSynchronize(stream) != 0 || got != 4000 ||
				    device_bytes(mine + 4096, 4000) != content_.substr(at, 4000))
					failures++;
			}
			cuStreamDestroy_v2(stream);
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
	cuFileHandleDeregister(fh);
}

} // namespace
