// Bad input end to end: sysfs trees with loops of links and missing
// attributes, a configuration of 100,000 entries, a peer-distance table of
// 100,000 rows, paths longer than PATH_MAX, and read vectors with huge page
// numbers and counts or destinations outside the registered memory.  Each
// ends in a clear report and the failure value, or the right answer, in
// bounded time; nothing is lost or written where it must not be.  (The
// metadata service that sends a gigabyte, resets or never answers is in
// tests/misc/cloud.)
#include "transport_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>

using namespace transport_test;
using orvex_test::ReportCapture;
using orvex_test::TempDir;

namespace {

// A topology build is final for its process: each one runs in a child,
// whose output `body` writes to the descriptor it is given; the exit code
// is 0 when `body` held.
int in_child(const std::function<bool(int)> &body, std::string *output = nullptr)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
	{
		close(fds[0]);
		_exit(body(fds[1]) ? 0 : 1);
	}
	close(fds[1]);
	char buf[65536];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
	{
		if (output)
			output->append(buf, n);
	}
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A private copy of a sample machine as the platform root.
class MachineCopy
{
public:
	explicit MachineCopy(const char *name)
	{
		std::string from = orvex_test::sample_machine(name);
		EXPECT_EQ(system(("cp -a '" + from + "/.' '" + dir_.path() + "'").c_str()), 0);
	}
	std::string path(const std::string &relative) const { return dir_.path() + "/" + relative; }
	const std::string &root() const { return dir_.path(); }

private:
	TempDir dir_;
};

// The topology report of a machine root, or "" when the build failed.
std::string built_report(const std::string &root, const std::string &config = "")
{
	std::string out;
	int rc = in_child(
		[&](int fd) {
			setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
			char *json = orvex_init_optimal_gpus(config.empty() ? nullptr : config.c_str());
			if (!json)
				return false;
			bool ok = write(fd, json, strlen(json)) == static_cast<ssize_t>(strlen(json));
			free(json);
			return ok;
		},
		&out);
	return rc == 0 ? out : "";
}

const char kBridge[] = "sys/devices/pci0000:16/0000:16:02.0/0000:17:00.0";

TEST(BadInput, LoopsOfLinksInTheDeviceTreeAreNotFollowed)
{
	MachineCopy plain("dual-socket-8gpu");
	std::string expected = built_report(plain.root());
	ASSERT_FALSE(expected.empty());

	MachineCopy looped("dual-socket-8gpu");
	// Two links back to the bridge itself: followed, they would make a tree
	// of unbounded depth and breadth.
	ASSERT_EQ(symlink(".", looped.path(std::string(kBridge) + "/0000:17:00.5").c_str()), 0);
	ASSERT_EQ(symlink("..", looped.path(std::string(kBridge) + "/0000:17:00.6").c_str()), 0);
	auto start = std::chrono::steady_clock::now();
	std::string report = built_report(looped.root());
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(report, expected);
	printf("[ bad input ] device tree with loops of links: %.2f s\n", seconds);
}

TEST(BadInput, AnMdVolumeThatHoldsItselfEndsTheLookup)
{
	MachineCopy m("dual-socket-8gpu");
	{
		std::ofstream(m.path("sys/block/md0/md/rd0/block/dev")) << "9:0\n";
	}
	std::string root = m.root();
	EXPECT_EQ(in_child([&](int) {
		          setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
		          char *json = orvex_init_optimal_gpus(nullptr);
		          free(json);
		          return json != nullptr;
	          }),
	          0);
}

TEST(BadInput, MissingAttributesAndInformationFiles)
{
	MachineCopy m("dual-socket-8gpu");
	ASSERT_EQ(system(("find '" + m.root() + "/sys' \\( -name model -o -name serial -o -name firmware_rev"
	                  " -o -name cpuaffinity -o -name transport \\) -type f -delete").c_str()),
	          0);
	ASSERT_EQ(unlink(m.path("proc/driver/nvidia/gpus/0000:19:00.0/information").c_str()), 0);
	std::string report = built_report(m.root());
	EXPECT_FALSE(report.empty());
	EXPECT_EQ(report.find("0000:19:00.0"), std::string::npos) << "a GPU without its information file";
}

TEST(BadInput, AConfigurationOfOneHundredThousandEntries)
{
	MachineCopy m("dual-socket-8gpu");
	TempDir dirs;
	std::string config;
	for (int i = 0; i < 100000; i++)
		config += (i ? "," : "") + dirs.path() + "=gpu" + std::to_string(i % 8);
	auto start = std::chrono::steady_clock::now();
	std::string report = built_report(m.root(), config);
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_FALSE(report.empty());
	printf("[ bad input ] configuration of 100000 entries: %.2f s\n", seconds);
}

TEST(BadInput, APeerDistanceTableOfOneHundredThousandRows)
{
	MachineCopy m("dual-socket-8gpu-nvfs");
	std::string table_path = m.path("proc/driver/nvidia-fs/peer_distance");
	std::ifstream in(table_path);
	std::string header, row;
	std::getline(in, header);
	std::vector<std::string> rows;
	while (std::getline(in, row))
		rows.push_back(row);
	in.close();
	ASSERT_FALSE(rows.empty());
	std::string expected = built_report(m.root());
	ASSERT_FALSE(expected.empty());
	{
		// The real rows repeated, then rows of devices that do not exist.
		std::ofstream out(table_path);
		out << header << "\n";
		for (int i = 0; i < 50000; i++)
			out << rows[i % rows.size()] << "\n";
		for (int i = 0; i < 50000; i++)
		{
			char line[160];
			snprintf(line, sizeof(line), "0000:19:00.0\t%04x:%02x:%02x.%d\t0x00\t0x0001\tx16\tGen5\t0\t0\tnvme\n",
			         1 + i / 8192, (i / 32) % 256, i % 32, i % 8);
			out << line;
		}
	}
	auto start = std::chrono::steady_clock::now();
	std::string report = built_report(m.root());
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(report, expected);
	printf("[ bad input ] peer-distance table of 100000 rows: %.2f s\n", seconds);
}

TEST(BadInput, PathsLongerThanPathMax)
{
	std::string path = "/tmp/" + std::string(PATH_MAX + 10, 'x');
	{
		ReportCapture capture;
		EXPECT_EQ(orvex_get_optimal_gpus_v2(path.c_str(), nullptr), -1);
		EXPECT_FALSE(capture.at_level('E').empty());
	}
	MachineCopy m("dual-socket-8gpu");
	EXPECT_TRUE(built_report(m.root(), path + "=gpu0").empty());

	reset_platform();
	DeviceBuffer dev(4 * page_size());
	ASSERT_EQ(cufile__driver_open_v2(), 0);
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0);
	IoVec vec({{0, 0, 1}});
	uint32_t direct = 0, vfs = 0;
	std::vector<char> host(page_size());
	ReportCapture capture;
	EXPECT_NE(cufile__read_file_iov_v3(path.c_str(), dev.ptr(), 0, vec.get(), &direct, &vfs), 0);
	EXPECT_NE(vfs_fallback__read_file_iov(path.c_str(), dev.ptr(), 0, host.data(), host.size(), 0,
	                                      vec.get(), &direct, &vfs), 0);
	EXPECT_EQ(capture.at_level('E').size(), 2u) << capture.dump();
	cufile__unmap_gpu_memory_v2(dev.ptr());
	cufile__driver_close_v2();
}

// The device image a read of a vector leaves, page numbers and counts
// taken in 64 bits; pages whose destination leaves the buffer fail the test.
std::vector<uint8_t> expected_image(const IoVec &vec, size_t dev_size, uint64_t file_size)
{
	std::vector<uint8_t> image(dev_size, kSentinel);
	const uint64_t page = page_size();
	for (const IoChunk &c : vec.chunks())
	{
		for (uint64_t p = c.first_page; p < uint64_t{c.first_page} + c.num_pages && p * page < file_size; p++)
		{
			uint64_t dest = c.dest_offset + (p - c.first_page) * page;
			if (dest + page > dev_size)
			{
				ADD_FAILURE() << "a page of the file lands outside the buffer";
				return {};
			}
			for (uint64_t i = 0; i < page; i++)
				image[dest + i] = pattern_byte(p * page + i);
		}
	}
	return image;
}

// Vectors whose pages, counts or destinations overflow 32 bits, or leave
// the destination buffer: refused, or read as exactly what they say.
TEST(BadInput, HugePageNumbersCountsAndDestinations)
{
	reset_platform();
	TempDir dir;
	PatternFile file(dir, "f", 8 * page_size());
	DeviceBuffer dev(8 * page_size());
	ASSERT_EQ(cufile__driver_open_v2(), 0);
	ASSERT_EQ(cufile__map_gpu_memory_v2(dev.ptr(), dev.size()), 0);
	std::vector<char> host(1 << 20);
	const uint64_t page = page_size();
	const std::vector<std::pair<const char *, IoVec>> cases = {
		{"first page near 2^32", IoVec({{0, 0xFFFFFFFFu, 1}})},
		{"first page + count wraps 32 bits", IoVec({{0, 0xFFFFFFF0u, 0x20}})},
		{"count of 2^32 - 1", IoVec({{0, 0, 0xFFFFFFFFu}})},
		{"destination past the buffer", IoVec({{8 * page, 0, 1}})},
		{"destination straddling the end", IoVec({{7 * page + 1, 0, 1}})},
		{"destination near 2^64", IoVec({{~uint64_t{0} - page + 1, 0, 1}})},
	};
	for (const auto &[name, vec] : cases)
	{
		for (int transport = 0; transport < 2; transport++)
		{
			dev.fill_sentinel();
			uint32_t direct = 0, vfs = 0;
			ReportCapture capture;
			int rc = transport == 0
			             ? cufile__read_file_iov_v3(file.path().c_str(), dev.ptr(), 0, vec.get(), &direct, &vfs)
			             : vfs_fallback__read_file_iov(file.path().c_str(), dev.ptr(), 0, host.data(),
			                                           host.size(), 0, vec.get(), &direct, &vfs);
			const char *how = transport == 0 ? "cuFile" : "fallback";
			if (rc != 0)
			{
				EXPECT_FALSE(capture.at_level('E').empty()) << name << " " << how << ": no report";
				EXPECT_TRUE(device_holds(dev, file, IoVec({}), 0)) << name << " " << how << ": written anyway";
			}
			else
			{
				// Only pages before the end of the file exist to be read, each
				// to its own place: counted in 64 bits, nothing wraps.
				EXPECT_EQ(dev.read_back(), expected_image(vec, dev.size(), file.size())) << name << " " << how;
			}
		}
	}
	cufile__unmap_gpu_memory_v2(dev.ptr());
	cufile__driver_close_v2();
}

} // namespace
