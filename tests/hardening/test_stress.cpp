// Concurrency stress: 32 threads read a mix of files, reached through their
// own names, hard links and symbolic links, through every transport, while
// other threads ask for GPU sets, for a bounded time (ORVEX_STRESS_SECONDS,
// default 10).  Every read returns the file's bytes; afterwards nothing is
// open or registered that was not before.  The thread-sanitizer build runs
// it for races.
#include "transport_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace transport_test;

namespace {

constexpr int kReaders = 32;
constexpr int kQueriers = 4;
// One file and the other names it goes by.
struct Named
{
	std::unique_ptr<PatternFile> file;
	std::vector<std::string> names;
};

Named with_links(const orvex_test::TempDir &dir, const std::string &name, size_t size)
{
	Named n{std::make_unique<PatternFile>(dir, name, size), {}};
	std::string hard = dir.path() + "/" + name + ".hard";
	std::string sym = dir.path() + "/" + name + ".sym";
	EXPECT_EQ(link(n.file->path().c_str(), hard.c_str()), 0);
	EXPECT_EQ(symlink(n.file->path().c_str(), sym.c_str()), 0);
	n.names = {n.file->path(), hard, sym};
	return n;
}

double stress_seconds()
{
	const char *s = getenv("ORVEX_STRESS_SECONDS");
	return s ? atof(s) : 10.0;
}

TEST(Stress, ReadersAndQueriesThroughEveryTransportAndLink)
{
	reset_platform();
	orvex_test::TempDir dir;
	// One root for both the topology (a sample machine) and the kernel
	// driver's control file.
	orvex_test::TempDir root;
	std::string machine = orvex_test::sample_machine("dual-socket-8gpu");
	ASSERT_EQ(system(("cp -a '" + machine + "/.' '" + root.path() + "'").c_str()), 0);
	root.write_file("proc/nvme-vorna", "");
	orvex_test::ScopedEnv env("ORVEX_EXTRA_FSROOT", root.path().c_str());
	char *json = orvex_init_optimal_gpus(("nvme0=gpu1," + dir.path() + "=gpu2:gpu3").c_str());
	ASSERT_NE(json, nullptr) << orvex_test::take_error().message;
	free(json);

	const size_t page = page_size();
	// A file is opened in one mode at a time: cuFile and the fallback share
	// some files, the kernel driver has its own.
	std::vector<Named> shared, driver_files;
	for (int i = 0; i < 3; i++)
		shared.push_back(with_links(dir, "c" + std::to_string(i), (20 + i) * page + 100 * i));
	for (int i = 0; i < 2; i++)
		driver_files.push_back(with_links(dir, "n" + std::to_string(i), (18 + i) * page + 33));

	int fds_before = orvex_test::count_open_fds();
	WorkerPool pool;
	ASSERT_NO_FATAL_FAILURE(pool.start(kReaders));
	auto &workers = pool.workers;

	auto deadline = std::chrono::steady_clock::now() +
	                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
		                std::chrono::duration<double>(stress_seconds()));
	std::atomic<bool> failed{false};
	std::atomic<long> queries{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kReaders; t++)
	{
		threads.emplace_back([&, t] {
			Worker &w = *workers[t];
			for (uint32_t round = 0; std::chrono::steady_clock::now() < deadline && !failed; round++)
			{
				int transport = (t + round) % 4;
				const Named &named = transport == 3 ? driver_files[(t + round) % 2] : shared[(t + round) % 3];
				const PatternFile &file = *named.file;
				const char *path = named.names[(t * 7 + round) % 3].c_str();
				IoVec vec = scattered_vector((t * 1000003u + round) * 2654435761u, file);
				w.dev.fill_sentinel();
				uint32_t status = 99, direct = 0, vfs = 0;
				int rc = worker_read(w, transport, path, vec, &status, &direct, &vfs);
				if (rc == 0 && status != 0)
					rc = -1;
				w.reads++;
				if (rc != 0)
				{
					ADD_FAILURE() << "thread " << t << " round " << round << " transport " << transport
					              << ": " << orvex_test::take_error().message;
					failed = true;
				}
				else if (!device_holds(w.dev, file, vec, 0, transport == 3 ? PastEof::Unspecified : PastEof::Untouched) ||
				         direct + vfs != counted_pages(file, vec, transport == 3))
				{
					ADD_FAILURE() << "thread " << t << " round " << round << " transport " << transport
					              << ": wrong bytes or page counts through " << path;
					failed = true;
				}
			}
		});
	}
	for (int q = 0; q < kQueriers; q++)
	{
		threads.emplace_back([&, q] {
			static const char *const policies[] = {nullptr, "numa", "system"};
			while (std::chrono::steady_clock::now() < deadline && !failed)
			{
				for (const Named &n : shared)
				{
					const std::string &path = n.names[q % 3];
					int64_t gpus = orvex_get_optimal_gpus_v2(path.c_str(), policies[q % 3]);
					// The manual directory entry decides under "optimal".
					if (gpus < 0 || (q % 3 == 0 && gpus != 0xc))
					{
						ADD_FAILURE() << "GPU set " << gpus << " for " << path;
						failed = true;
					}
					queries++;
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();

	long reads = 0;
	for (auto &w : workers)
		reads += w->reads;
	pool.stop();
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
	EXPECT_EQ(orvex_test::count_open_fds(), fds_before);
	// The figures docs/hardening.md quotes.
	printf("[ stress ] %d reader and %d query threads, %.0f s: %ld reads, %ld GPU-set queries\n",
	       kReaders, kQueriers, stress_seconds(), reads, queries.load());
}

} // namespace
