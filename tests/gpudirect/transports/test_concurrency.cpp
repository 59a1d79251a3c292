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
	WorkerPool pool;
	ASSERT_NO_FATAL_FAILURE(pool.start(kThreads));
	auto &workers = pool.workers;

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

	pool.stop();
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	EXPECT_EQ(orvex_test::count_open_fds(), fds_before);
}

} // namespace
