// Many threads reading overlapping files through every transport at once
// all get their data, and nothing stays open or registered afterwards.
#include "transport_fixture.h"

#include <cstdlib>
#include <memory>
#include <thread>

using namespace transport_test;

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 12;

TEST(Concurrency, AllTransportsAtOnce)
{
	reset_platform();
	NvmeVornaRoot root;
	orvex_test::TempDir dir;
	const size_t page = page_size();
	// Files shared by the cuFile readers, and files of the kernel driver
	// (a file is opened in one mode at a time).
	std::vector<std::unique_ptr<PatternFile>> cufile_files, driver_files;
	for (int i = 0; i < 3; i++)
		cufile_files.push_back(std::make_unique<PatternFile>(dir, "c" + std::to_string(i), (20 + i) * page + 100 * i));
	for (int i = 0; i < 2; i++)
		driver_files.push_back(std::make_unique<PatternFile>(dir, "n" + std::to_string(i), (18 + i) * page + 33));

	int fds_before = orvex_test::count_open_fds();
	ASSERT_EQ(cufile__driver_open_v2(), 0);
	ASSERT_EQ(nvme_vorna__driver_open(), 0);
	std::vector<std::unique_ptr<Worker>> workers;
	for (int t = 0; t < kThreads; t++)
	{
		auto w = std::make_unique<Worker>();
		ASSERT_EQ(cufile__map_gpu_memory_v2(w->dev.ptr(), w->dev.size()), 0);
		ASSERT_EQ(cufile__register_stream_v3(w->stream.get(), 0), 0);
		ASSERT_EQ(nvme_vorna__map_gpu_memory(w->dev.ptr(), w->dev.size(), &w->iomap_handle), 0);
		workers.push_back(std::move(w));
	}

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
	{
		threads.emplace_back([&, t] {
			Worker &w = *workers[t];
			for (int round = 0; round < kRounds; round++)
			{
				int transport = (t + round) % 4;
				const PatternFile &file = transport == 3 ? *driver_files[(t + round) % 2]
				                                         : *cufile_files[(t + round) % 3];
				IoVec vec = scattered_vector(static_cast<uint32_t>(t * 131 + round * 17), file);
				const char *path = file.path().c_str();
				w.dev.fill_sentinel();
				uint32_t status = 99, direct = 0, vfs = 0;
				int rc = worker_read(w, transport, path, vec, &status, &direct, &vfs);
				EXPECT_EQ(status, 0u);
				ASSERT_EQ(rc, 0) << "thread " << t << " round " << round << ": "
				                 << orvex_test::take_error().message;
				EXPECT_TRUE(device_holds(w.dev, file, vec, 0,
				                         transport == 3 ? PastEof::Unspecified : PastEof::Untouched))
					<< "thread " << t << " round " << round << " transport " << transport;
				EXPECT_EQ(direct + vfs, counted_pages(file, vec, transport == 3));
			}
		});
	}
	for (auto &th : threads)
		th.join();

	for (auto &w : workers)
	{
		cufile__deregister_stream_v3(w->stream.get());
		cufile__unmap_gpu_memory_v2(w->dev.ptr());
	}
	workers.clear();
	cufile__driver_close_v2();
	nvme_vorna__driver_close();
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	EXPECT_EQ(orvex_test::count_open_fds(), fds_before);
}

} // namespace
