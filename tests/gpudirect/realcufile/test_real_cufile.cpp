// The transports on NVIDIA's own cuFile (libcufile.so.0 from the release
// the build unpacked), over the stand-in CUDA driver, with the stand-in GPU
// copy kernel preloaded.  run_real_cufile.sh prepares what cuFile needs
// around the process (udev entry, configuration, a tmpfs file system).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "read_cases.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// The tests whose stream reads went through the stand-in GPU copy kernel.
std::mutex copy_kernel_mutex;
std::set<std::string> copy_kernel_users;

void uses_copy_kernel()
{
	const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
	std::lock_guard lock(copy_kernel_mutex);
	copy_kernel_users.insert(std::string(t->test_suite_name()) + "." + t->name());
}

// Says at the end how many tests ran on NVIDIA's library and which of them
// needed the stand-in copy kernel; into ORVEX_REAL_CUFILE_SUMMARY as well.
class Summary : public ::testing::EmptyTestEventListener
{
	void OnTestProgramEnd(const ::testing::UnitTest &unit) override
	{
		int ran = 0;
		for (int i = 0; i < unit.total_test_suite_count(); i++) {
			const ::testing::TestSuite *suite = unit.GetTestSuite(i);
			for (int j = 0; j < suite->total_test_count(); j++)
				if (suite->GetTestInfo(j)->should_run() && !suite->GetTestInfo(j)->result()->Skipped())
					ran++;
		}
		const char *name = getenv("ORVEX_REAL_CUFILE_NAME");
		std::string text = std::string(name ? name : "real cuFile 1.9.1") + ": " + std::to_string(ran) +
		                   " tests ran on NVIDIA's libcufile.so.0 over the stand-in CUDA driver";
		text += copy_kernel_users.empty() ? "; none used" : "; " + std::to_string(copy_kernel_users.size()) + " used";
		text += " the stand-in GPU copy kernel (cuFileCopyGpuWrap)";
		for (const std::string &name : copy_kernel_users)
			text += (name == *copy_kernel_users.begin() ? ": " : ", ") + name;
		text += "\n";
		fputs(text.c_str(), stdout);
		if (const char *path = getenv("ORVEX_REAL_CUFILE_SUMMARY"))
			if (FILE *f = fopen(path, "w")) {
				fputs(text.c_str(), f);
				fclose(f);
			}
	}
};

const bool summary_installed = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new Summary);
	return true;
}();

// Makes the device's context current on the calling thread, as a host does
// before it hands cuFile device memory.
void make_context_current()
{
	CUcontext ctx = nullptr;
	ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), 0);
	ASSERT_EQ(cuCtxSetCurrent(ctx), 0);
}

class RealCufile : public ::testing::Test
{
protected:
	static constexpr size_t kBufferPages = 64;

	void SetUp() override
	{
		if (!getenv("ORVEX_REAL_CUFILE_RUN"))
			GTEST_SKIP() << "run through run_real_cufile.sh";
		reset_platform();
		make_context_current();
		ASSERT_EQ(cufile__driver_open_v2(), 0) << error_message();
	}

	void TearDown() override
	{
		if (!getenv("ORVEX_REAL_CUFILE_RUN"))
			return;
		EXPECT_EQ(cufile__driver_close_v2(), 0) << error_message();
	}

	// Reads every case of the transports' table, then scattered vectors of
	// file_, with `read`, and checks the device image byte for byte.
	template <typename Read>
	void read_table(DeviceBuffer &dev, Read read)
	{
		const uint64_t page = page_size();
		int n = 0;
		for (const ReadCase &c : kCases) {
			SCOPED_TRACE(c.name);
			PatternFile file(dir_, "case" + std::to_string(n++), c.file_pages * page + c.file_tail);
			std::vector<IoChunk> chunks;
			for (const PageChunk &pc : c.chunks)
				chunks.push_back({pc.dest_page * page, pc.first_page, pc.num_pages});
			check_read(dev, file, IoVec(chunks), c.request_offset_pages * page, read);
		}
		for (uint32_t base : {0u, 5u, 17u, 29u}) {
			SCOPED_TRACE("scattered from " + std::to_string(base));
			check_read(dev, file_, scattered_vector(base, file_), 0, read);
		}
	}

	template <typename Read>
	void check_read(DeviceBuffer &dev, const PatternFile &file, const IoVec &vec, uint64_t offset, Read read)
	{
		dev.fill_sentinel();
		uint32_t direct = 0xFFFFFFFF, vfs = 0xFFFFFFFF;
		ASSERT_EQ(read(file, vec, offset, &direct, &vfs), 0) << error_message();
		EXPECT_TRUE(device_holds(dev, file, vec, offset));
		EXPECT_EQ(direct, counted_pages(file, vec));
		EXPECT_EQ(vfs, 0u);
	}

	static std::string error_message()
	{
		orvex_test::PendingError err = orvex_test::take_error();
		return err.message;
	}

	orvex_test::TempDir dir_;
	// Not a whole number of pages: the last piece of a read is clipped.
	PatternFile file_{dir_, "data", 40 * page_size() + 123};
};

TEST_F(RealCufile, PropertiesLineAndSetters)
{
	char text[2048];
	int n = cufile__get_property_v2(text, sizeof text);
	ASSERT_GT(n, 0) << error_message();
	ASSERT_LT(static_cast<size_t>(n), sizeof text);
	std::string line(text, static_cast<size_t>(n));
	EXPECT_EQ(line.rfind("{ \"nvfs\" : { \"major_version\" : ", 0), 0u) << line;
	EXPECT_NE(line.find("\"max_direct_io_size\" : "), std::string::npos) << line;
	EXPECT_EQ(line.back(), '}');

	// cuFile takes every setting (in compatibility mode, without nvidia-fs,
	// its properties do not show them); the library refuses what is not one.
	EXPECT_EQ(cufile__set_property_v2("max_direct_io_size", "2048"), 0) << error_message();
	EXPECT_EQ(cufile__set_property_v2("poll_threshold_size", "8"), 0) << error_message();
	EXPECT_EQ(cufile__set_property_v2("poll_mode", "0"), 0) << error_message();
	EXPECT_EQ(cufile__set_property_v2("max_cache_size", "1024"), 0) << error_message();
	EXPECT_EQ(cufile__set_property_v2("max_pinned_memory_size", "33554432"), 0) << error_message();
	EXPECT_EQ(cufile__set_property_v2("Poll_Mode", "0"), -1);
	EXPECT_EQ(cufile__set_property_v2("max_direct_io_size", "12abc"), -1);
	ASSERT_GT(cufile__get_property_v2(text, sizeof text), 0);
	EXPECT_EQ(std::string(text).rfind("{ \"nvfs\" : { \"major_version\" : ", 0), 0u) << text;
}

TEST_F(RealCufile, SynchronousReadsAreByteExact)
{
	DeviceBuffer dev(kBufferPages * page_size());
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0) << error_message();
	read_table(dev, [&](const PatternFile &file, const IoVec &vec, uint64_t offset, uint32_t *direct,
	                    uint32_t *vfs) {
		return cufile__read_file_iov_v3(file.path().c_str(), dev.ptr(), static_cast<off_t>(offset), vec.get(),
		                                direct, vfs);
	});
	EXPECT_EQ(cufile__unmap_gpu_memory_v2(dev.ptr()), 0) << error_message();
}

// Stream flags 0 (none) and 15 (fixed buffer offset, file offset and size,
// page-aligned inputs).
class RealCufileStream : public RealCufile, public ::testing::WithParamInterface<unsigned int>
{};

TEST_P(RealCufileStream, AsynchronousReadsAreByteExact)
{
	uses_copy_kernel();
	DeviceBuffer dev(kBufferPages * page_size());
	Stream stream;
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0) << error_message();
	ASSERT_EQ(cufile__register_stream_v3(stream.get(), GetParam()), 0) << error_message();
	read_table(dev, [&](const PatternFile &file, const IoVec &vec, uint64_t offset, uint32_t *direct,
	                    uint32_t *vfs) {
		uint32_t status = 0xdead;
		int rc = cufile__read_file_async_iov_v3(file.path().c_str(), dev.ptr(), static_cast<off_t>(offset),
		                                        vec.get(), stream.get(), &status, direct, vfs);
		stream.synchronize();
		// Nothing is enqueued for an empty vector.
		if (rc == 0 && vec.get()->chunk_count > 0) {
			EXPECT_EQ(status, 0u);
		}
		return rc;
	});
	EXPECT_EQ(cufile__deregister_stream_v3(stream.get()), 0) << error_message();
	EXPECT_EQ(cufile__unmap_gpu_memory_v2(dev.ptr()), 0) << error_message();
}

// A chunk larger than cuFile's largest direct request (its own
// max_direct_io_size, saved at driver open) is split into pieces at
// consecutive offsets, the last one clipped at the end of the file.
TEST_P(RealCufileStream, AsynchronousReadsSplitByMaxDirectIoSize)
{
	char text[2048];
	ASSERT_GT(cufile__get_property_v2(text, sizeof text), 0) << error_message();
	const char *field = strstr(text, "\"max_direct_io_size\" : ");
	ASSERT_NE(field, nullptr) << text;
	size_t max_kib = strtoul(field + strlen("\"max_direct_io_size\" : "), nullptr, 10);
	ASSERT_GT(max_kib, 0u) << text;
	// Two and a half pieces, and 123 bytes past the last whole page.
	const size_t pages = max_kib * 1024 * 5 / 2 / page_size();
	PatternFile big(dir_, "big", pages * page_size() + 123);
	uses_copy_kernel();
	DeviceBuffer dev((pages + 8) * page_size());
	Stream stream;
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0) << error_message();
	ASSERT_EQ(cufile__register_stream_v3(stream.get(), GetParam()), 0) << error_message();
	for (int round = 0; round < 3; round++) {
		IoVec vec({{page_size(), 1, static_cast<uint32_t>(pages + 2)}});
		dev.fill_sentinel();
		uint32_t status = 0xdead, direct = 0, vfs = 0;
		ASSERT_EQ(cufile__read_file_async_iov_v3(big.path().c_str(), dev.ptr(), 0, vec.get(), stream.get(), &status,
		                                         &direct, &vfs),
		          0)
			<< error_message();
		stream.synchronize();
		EXPECT_EQ(status, 0u);
		EXPECT_TRUE(device_holds(dev, big, vec, 0));
	}
	EXPECT_EQ(cufile__deregister_stream_v3(stream.get()), 0);
	EXPECT_EQ(cufile__unmap_gpu_memory_v2(dev.ptr()), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamFlags, RealCufileStream, ::testing::Values(0u, 15u));

// cuFile refuses a file on a file system it does not know (no udev entry):
// the library reads it through the fallback, for the synchronous and the
// stream read alike.
TEST_F(RealCufile, FileCufileRefusesIsReadThroughTheFallback)
{
	const char *tmpfs = getenv("ORVEX_REAL_CUFILE_TMPFS");
	if (!tmpfs)
		GTEST_SKIP() << "no tmpfs prepared";
	std::string path = std::string(tmpfs) + "/refused";
	std::vector<uint8_t> bytes(12 * page_size() + 7);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = pattern_byte(i);
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_TRUE(f);
	ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
	fclose(f);

	DeviceBuffer dev(kBufferPages * page_size());
	Stream stream;
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0) << error_message();
	ASSERT_EQ(cufile__register_stream_v3(stream.get(), 0), 0) << error_message();
	IoVec vec({{0, 0, 13}});
	for (bool async : {false, true}) {
		dev.fill_sentinel();
		uint32_t status = 0xdead, direct = 0, vfs = 0;
		int r = async ? cufile__read_file_async_iov_v3(path.c_str(), dev.ptr(), 0, vec.get(), stream.get(), &status,
		                                               &direct, &vfs)
		              : cufile__read_file_iov_v3(path.c_str(), dev.ptr(), 0, vec.get(), &direct, &vfs);
		ASSERT_EQ(r, 0) << error_message();
		stream.synchronize();
		std::vector<uint8_t> image = dev.read_back();
		EXPECT_EQ(memcmp(image.data(), bytes.data(), bytes.size()), 0) << (async ? "async" : "sync");
		EXPECT_EQ(direct, 0u);
		EXPECT_EQ(vfs, 13u);
		// Read before the call returns: nothing goes on the stream.
		EXPECT_EQ(status, 0xdeadu);
	}
	EXPECT_EQ(cufile__deregister_stream_v3(stream.get()), 0);
	EXPECT_EQ(cufile__unmap_gpu_memory_v2(dev.ptr()), 0);
	unlink(path.c_str());
}

// One file read in turn through cuFile (synchronously and on a stream), the
// kernel driver and the fallback: cuFile's registration of the file does
// not disturb the other transports, nor they it.
TEST_F(RealCufile, MixedTransportsOnOneFile)
{
	NvmeVornaRoot root;
	uses_copy_kernel();
	DeviceBuffer dev(kBufferPages * page_size());
	Stream stream;
	uint64_t iomap = 0;
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0) << error_message();
	ASSERT_EQ(cufile__register_stream_v3(stream.get(), 0), 0) << error_message();
	ASSERT_EQ(nvme_vorna__driver_open(), 0) << error_message();
	ASSERT_EQ(nvme_vorna__map_gpu_memory(dev.ptr(), dev.size(), &iomap), 0) << error_message();
	std::vector<uint8_t> host(1 << 20);
	const char *path = file_.path().c_str();
	for (int round = 0; round < 2; round++)
		for (int transport = 0; transport < 4; transport++) {
			SCOPED_TRACE("transport " + std::to_string(transport));
			IoVec vec = scattered_vector(static_cast<uint32_t>(round * 4 + transport), file_);
			dev.fill_sentinel();
			uint32_t status = 0, direct = 0, vfs = 0;
			int rc = -1;
			switch (transport) {
			case 0: rc = cufile__read_file_iov_v3(path, dev.ptr(), 0, vec.get(), &direct, &vfs); break;
			case 1:
				rc = cufile__read_file_async_iov_v3(path, dev.ptr(), 0, vec.get(), stream.get(), &status,
				                                    &direct, &vfs);
				stream.synchronize();
				break;
			case 2: rc = nvme_vorna__read_file_iov(path, iomap, 0, vec.get(), &direct, &vfs); break;
			case 3:
				rc = vfs_fallback__read_file_iov(path, dev.ptr(), 0, host.data(), host.size(), 0, vec.get(),
				                                 &direct, &vfs);
				break;
			}
			ASSERT_EQ(rc, 0) << error_message();
			EXPECT_EQ(status, 0u);
			EXPECT_TRUE(device_holds(dev, file_, vec, 0, transport == 2 ? PastEof::Unspecified : PastEof::Untouched));
		}
	EXPECT_EQ(nvme_vorna__unmap_gpu_memory(iomap), 0);
	nvme_vorna__driver_close();
	EXPECT_EQ(cufile__deregister_stream_v3(stream.get()), 0);
	EXPECT_EQ(cufile__unmap_gpu_memory_v2(dev.ptr()), 0);
}

// Readers on several threads, each with its own memory and stream, mixing
// synchronous and stream reads of one file.
TEST_F(RealCufile, ConcurrentReadersStayByteExact)
{
	uses_copy_kernel();
	constexpr int kThreads = 3, kRounds = 6;
	std::vector<std::thread> threads;
	std::vector<int> failures(kThreads, 0);
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			make_context_current();
			DeviceBuffer dev(kBufferPages * page_size());
			Stream stream;
			if (cufile__map_gpu_memory_v2(dev.ptr(), dev.size()) ||
			    cufile__register_stream_v3(stream.get(), 0)) {
				failures[t]++;
				return;
			}
			for (int round = 0; round < kRounds; round++) {
				IoVec vec = scattered_vector(static_cast<uint32_t>(t * 11 + round), file_);
				dev.fill_sentinel();
				uint32_t status = 0, direct = 0, vfs = 0;
				int r = round % 2
				            ? cufile__read_file_async_iov_v3(file_.path().c_str(), dev.ptr(), 0, vec.get(),
				                                             stream.get(), &status, &direct, &vfs)
				            : cufile__read_file_iov_v3(file_.path().c_str(), dev.ptr(), 0, vec.get(), &direct,
				                                       &vfs);
				stream.synchronize();
				if (r != 0 || status != 0 || !device_holds(dev, file_, vec, 0))
					failures[t]++;
			}
			cufile__deregister_stream_v3(stream.get());
			cufile__unmap_gpu_memory_v2(dev.ptr());
		});
	for (std::thread &t : threads)
		t.join();
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
