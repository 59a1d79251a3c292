// Shared pieces of the transport tests.
#include "transport_fixture.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "gpudirect/cufile_api.h"

namespace transport_test {

// Asks the system each time; every page-based size in these tests derives from it.
size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void reset_platform()
{
	// The driver is initialised once per process. The per-test testbed resets below run on every
	// call.
	static std::once_flag once;
	std::call_once(once, [] {
		gpudirect__driver_init_v2();
		cuInit(0);
	});
	orvex_testbed_cuda_reset();
#ifndef ORVEX_REAL_CUFILE
	orvex_testbed_cufile_reset();
#endif
	orvex_testbed_nvme_vorna_reset();
}

// Each property gets a distinct small value so a test can tell which field was passed through.
// Under the real cuFile they are built and then ignored.
void set_sample_properties(unsigned int status_flags, unsigned int control_flags,
                           unsigned int feature_flags)
{
	CUfileDrvProps_t p = {};
	p.nvfs.major_version = 2;
	p.nvfs.minor_version = 17;
	p.nvfs.poll_thresh_size = 4;
	p.nvfs.max_direct_io_size = 16384;
	p.nvfs.dstatusflags = status_flags;
	p.nvfs.dcontrolflags = control_flags;
	p.fflags = feature_flags;
	p.max_device_cache_size = 5;
	p.per_buffer_cache_size = 6;
	p.max_device_pinned_mem_size = 7;
	p.max_batch_io_size = 8;
	p.max_batch_io_timeout_msecs = 9;
#ifdef ORVEX_REAL_CUFILE
	(void)p; // the real cuFile reports its own
#else
	orvex_testbed_cufile_set_properties(&p);
#endif
}

// A pure function of the file offset, so device_holds can recompute expected bytes without reading
// the file back.
uint8_t pattern_byte(uint64_t offset)
{
	// Differs between pages and within them, so a misplaced page shows.
	uint64_t x = offset * 0x9E3779B97F4A7C15ull;
	return static_cast<uint8_t>((x >> 56) ^ (offset >> 12));
}

// Writes size bytes, byte i being pattern_byte(i); an existing file of that name is truncated and
// rewritten.
PatternFile::PatternFile(const orvex_test::TempDir &dir, const std::string &name, size_t size)
	: path_(dir.path() + "/" + name), size_(size)
{
	std::vector<uint8_t> bytes(size);
	for (size_t i = 0; i < size; i++)
		bytes[i] = pattern_byte(i);
	std::ofstream out(path_, std::ios::binary);
	out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
}

// A new buffer is filled with kSentinel so that bytes no read touched can be recognised.
DeviceBuffer::DeviceBuffer(size_t size) : size_(size)
{
	EXPECT_EQ(cuMemAlloc_v2(&ptr_, size), 0);
	fill_sentinel();
}

DeviceBuffer::~DeviceBuffer()
{
	cuMemFree_v2(ptr_);
}

// Fills the whole buffer through a host-to-device copy of size_ bytes.
void DeviceBuffer::fill_sentinel()
{
	std::vector<uint8_t> fill(size_, kSentinel);
	EXPECT_EQ(cuMemcpyHtoD_v2_ptds(ptr_, fill.data(), size_), 0);
}

std::vector<uint8_t> DeviceBuffer::read_back() const
{
	std::vector<uint8_t> out(size_);
	EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), ptr_, size_), 0);
	return out;
}

Stream::Stream()
{
	EXPECT_EQ(cuStreamCreate(&stream_, 0), 0);
}

Stream::~Stream()
{
	cuStreamDestroy_v2(stream_);
}

void Stream::synchronize() const
{
	EXPECT_EQ(cuStreamSynchronize_ptsz(stream_), 0);
}

IoVec::IoVec(std::initializer_list<IoChunk> chunks) : IoVec(std::vector<IoChunk>(chunks)) {}

// words_ backs an IoVector laid out in place: chunk_count first, then the chunks array. chunks_
// keeps a copy for checks.
IoVec::IoVec(const std::vector<IoChunk> &chunks)
	: chunks_(chunks), words_(1 + 2 * chunks.size())
{
	auto *vec = reinterpret_cast<IoVector *>(words_.data());
	vec->chunk_count = static_cast<uint32_t>(chunks.size());
	std::copy(chunks.begin(), chunks.end(), vec->chunks);
}

::testing::AssertionResult device_holds(const DeviceBuffer &dev, const PatternFile &file,
                                        const IoVec &vec, uint64_t request_offset,
                                        PastEof past_eof)
{
	// Builds the expected image: sentinel everywhere, then the file bytes at each chunk's
	// destination. For example, chunk {4 pages, 11, 3} of a 12-page-plus-7 file puts file bytes
	// 11p to 12p+6 at device 4p to 5p+6. The rest of that chunk is sentinel under Untouched, or
	// ignored under Unspecified.
	const uint64_t page = page_size();
	std::vector<uint8_t> expect(dev.size(), kSentinel);
	std::vector<bool> care(dev.size(), true);
	for (const IoChunk &c : vec.chunks())
	{
		uint64_t pos = uint64_t{c.first_page} * page;
		uint64_t dest = request_offset + c.dest_offset;
		for (uint64_t i = 0; i < uint64_t{c.num_pages} * page; i++)
		{
			// A destination past the buffer ends the check at once instead of indexing out of
			// range.
			if (dest + i >= dev.size())
				return ::testing::AssertionFailure() << "chunk lands outside the buffer";
			if (pos + i < file.size())
				expect[dest + i] = pattern_byte(pos + i);
			else if (past_eof == PastEof::Unspecified)
				care[dest + i] = false;
		}
	}
	std::vector<uint8_t> got = dev.read_back();
	for (size_t i = 0; i < got.size(); i++)
	{
		// Reports the first mismatching byte with its page and in-page offset.
		if (care[i] && got[i] != expect[i])
			return ::testing::AssertionFailure()
			       << "device byte " << i << " (page " << i / page << " + " << i % page
			       << ") is " << int{got[i]} << ", expected " << int{expect[i]};
	}
	return ::testing::AssertionSuccess();
}

// With all set, every chunk's pages count. Otherwise only chunks whose first page begins before
// the end count, and they count whole. For a 10-page-plus-300 file, chunks at pages 9 (3 pages)
// and 11 count 3 and 0.
uint32_t counted_pages(const PatternFile &file, const IoVec &vec, bool all)
{
	uint32_t n = 0;
	for (const IoChunk &c : vec.chunks())
		if (all || uint64_t{c.first_page} * page_size() < file.size())
			n += c.num_pages;
	return n;
}

namespace {

// Shared between the capturing callback and the test thread, so all access takes this mutex.
// driver_report_threads has one entry per report.
std::mutex driver_reports_mutex;
std::vector<orvex_test::Report> driver_reports;
std::vector<bool> driver_report_threads;
// The saved callback is per thread. install_capture and remove_capture both run as host functions
// on the same stream.
thread_local orvex_extra_ereport_callback_type previous_callback;

// Records each report together with whether it arrived on the driver thread.
void capture_on_driver_thread(int level, const char *filename, unsigned int lineno,
                              const char *funcname, const char *message)
{
	std::lock_guard lock(driver_reports_mutex);
	driver_reports.push_back({level, filename, lineno, funcname, message});
	driver_report_threads.push_back(orvex_testbed_cuda_on_driver_thread() != 0);
}

void install_capture(void *)
{
	previous_callback = orvex_extra_register_ereport_callback(capture_on_driver_thread);
}

void remove_capture(void *)
{
	orvex_extra_register_ereport_callback(previous_callback);
}

} // namespace

// Enqueues a host function that spins until the gate opens, so anything queued on the stream
// afterwards waits behind it.
StreamGate::StreamGate(CUstream stream)
{
	EXPECT_EQ(cuLaunchHostFunc_ptsz(stream, wait_open, this), 0);
}

StreamGate::~StreamGate()
{
	// Waiting for left_ keeps this object alive until wait_open has stopped touching it.
	release();
	while (!left_.load())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StreamGate::wait_open(void *arg)
{
	auto *gate = static_cast<StreamGate *>(arg);
	while (!gate->open_.load())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	gate->left_.store(true);
}

// Clears earlier records under the lock before enqueueing the install, so reports() starts empty
// for this object.
DriverThreadReports::DriverThreadReports(CUstream stream) : stream_(stream)
{
	std::lock_guard lock(driver_reports_mutex);
	driver_reports.clear();
	driver_report_threads.clear();
	EXPECT_EQ(cuLaunchHostFunc_ptsz(stream_, install_capture, nullptr), 0);
}

DriverThreadReports::~DriverThreadReports()
{
	// Synchronising after the removal is queued means the previous callback is back before the
	// destructor returns.
	cuLaunchHostFunc_ptsz(stream_, remove_capture, nullptr);
	cuStreamSynchronize_ptsz(stream_);
}

std::vector<orvex_test::Report> DriverThreadReports::reports() const
{
	std::lock_guard lock(driver_reports_mutex);
	return driver_reports;
}

// True also when no reports were captured.
bool DriverThreadReports::all_on_driver_thread() const
{
	std::lock_guard lock(driver_reports_mutex);
	return std::all_of(driver_report_threads.begin(), driver_report_threads.end(),
	                   [](bool b) { return b; });
}

// Makes an empty proc/nvme-vorna under a temporary root and points ORVEX_EXTRA_FSROOT at that root
// for this object's lifetime.
NvmeVornaRoot::NvmeVornaRoot()
{
	mkdir((root_.path() + "/proc").c_str(), 0755);
	root_.write_file("proc/nvme-vorna", "");
	env_.emplace("ORVEX_EXTRA_FSROOT", root_.path().c_str());
}

} // namespace transport_test
