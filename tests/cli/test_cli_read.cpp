// orvex-extra read and bench: page ranges through every transport into
// stand-in GPU memory, verified against the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

class CliRead : public LibraryToolTest
{
protected:
	void SetUp() override
	{
		LibraryToolTest::SetUp();
		if (IsSkipped())
			return;
		page_ = size_t(sysconf(_SC_PAGESIZE));
		std::string data(40 * page_ + 123, '\0'); // ends inside a page
		std::mt19937 gen(7);
		for (auto &c : data)
			c = char(gen());
		file_ = dir_.write_file("data.bin", data);
		// The kernel driver's control file, as a sample machine has it.
		make_sample_machine(dir_.path(), "no-gpu");
		put_file(dir_.path() + "/no-gpu/proc/nvme-vorna", "");
	}
	ToolResult read(const std::string &transport, const std::string &pages)
	{
		return run_tool({"--root", dir_.path() + "/no-gpu", "read", "--transport", transport, "--pages", pages, file_});
	}
	TempDir dir_;
	std::string file_;
	size_t page_;
};

TEST_F(CliRead, EveryTransportDeliversTheBytes)
{
	// Both spellings of the asynchronous transport; the tool prints one.
	const std::pair<const char *, const char *> transports[] = {
		{"vfs", "vfs"}, {"cufile", "cufile"}, {"cufile_async", "cufile_async"},
		{"cufile-async", "cufile_async"}, {"nvme_vorna", "nvme_vorna"}};
	for (const auto &[transport, shown] : transports) {
		// Out of order, overlapping, and a range that runs past the end
		// (cut there: 38+10 reads pages 38 to 40).
		ToolResult r = read(transport, "30-39,0+8,5,38+10");
		if (r.err.find("not built yet") != std::string::npos) {
			std::cout << "skipped " << transport << ": " << r.err;
			continue;
		}
		ASSERT_EQ(r.status, 0) << transport << ": " << r.err;
		size_t verified = (10 + 8 + 1) * page_ + 2 * page_ + 123;
		EXPECT_NE(r.out.find(std::string("through ") + shown + ": 4 ranges (1 cut at the end of the file), 22 pages"),
		          std::string::npos) << r.out;
		EXPECT_NE(r.out.find(std::to_string(verified) + " bytes verified"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("\nsimulated: the GPU, cuFile and the nvme_vorna kernel driver are the build tree's "
		                     "stand-ins\n"), std::string::npos) << r.out;
		EXPECT_EQ(r.err, "") << transport;
	}
}

// The stand-ins when asked for, and then said to be simulated; a stand-in
// directory that holds none is no platform.
TEST_F(CliRead, StandinPlatformOnlyWhereItExists)
{
	ToolResult asked = run_tool({"--platform", "standin", "read", "--transport", "vfs", file_});
	SKIP_IF_PART_MISSING(asked);
	ASSERT_EQ(asked.status, 0) << asked.err;
	EXPECT_NE(asked.out.find("\nsimulated: the GPU, cuFile"), std::string::npos) << asked.out;
	ToolResult none = run_tool({"--platform", "standin", "read", file_}, {"ORVEX_TESTBED_DIR=" + dir_.path()});
	EXPECT_EQ(none.status, 3);
	EXPECT_EQ(none.err, "orvex-extra read: no stand-in platform here: it exists only in a build tree (run the "
	                    "build's tools/orvex-extra, or set ORVEX_TESTBED_DIR)\n");
	EXPECT_EQ(none.out, "");
}

// A range far past the end of a small file reads the file's pages only,
// and says so; it takes no GPU memory for pages that do not exist.
TEST_F(CliRead, HugeRangeIsCutAtTheEndOfTheFile)
{
	ToolResult r = read("vfs", "0+1048576");
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(": 1 range (1 cut at the end of the file), 41 pages (direct 0, vfs 41), " +
	                     std::to_string(40 * page_ + 123) + " bytes verified"), std::string::npos) << r.out;
}

TEST_F(CliRead, WholeFileByDefault)
{
	ToolResult r = run_tool({"read", "--transport", "vfs", file_});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("1 range, 41 pages (direct 0, vfs 41), " + std::to_string(40 * page_ + 123) +
	                     " bytes verified"), std::string::npos) << r.out;
}

TEST_F(CliRead, BenchReportsEveryTransportAsJson)
{
	ToolResult r = run_tool({"--root", dir_.path() + "/no-gpu", "bench", "--iterations", "2", "--chunk-pages", "8",
	                         "--transports", "vfs", "--json", file_});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("{ \"file\" : \"" + file_ + "\", \"bytes\" : " + std::to_string(40 * page_ + 123) +
	                      ", \"iterations\" : 2, \"chunk_pages\" : 8, \"baseline\" : \"", 0),
	          0u) << r.out;
	EXPECT_NE(r.out.find("\"simulated\" : true, \"results\" : [ { \"transport\" : \"pread\", \"simulated\" : false"),
	          std::string::npos) << r.out;
	EXPECT_NE(r.out.find("{ \"transport\" : \"vfs\", \"simulated\" : true"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"direct_pages\" : 0, \"vfs_pages\" : 41 } ] }\n"), std::string::npos) << r.out;
	// Not a terminal: no progress bar.
	EXPECT_EQ(r.err, "");
}

// The table: every baseline, the median and spread of the iterations, and
// the transports labelled simulated.
TEST_F(CliRead, BenchBaselinesAndSpread)
{
	for (const char *baseline : {"direct", "cold", "page-cache"}) {
		ToolResult r = run_tool({"bench", "--iterations", "3", "--transports", "vfs,cufile-async",
		                         "--baseline", baseline, file_});
		SKIP_IF_PART_MISSING(r);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("MiB/s is the median iteration\nbaseline: pread "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("transport                 MiB/s"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("\nvfs (simulated) "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("\ncufile_async (simulated) "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("\npread  "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("simulated: the GPU, cuFile"), std::string::npos) << r.out;
	}
	ToolResult bad = run_tool({"bench", "--baseline", "warm", file_});
	EXPECT_EQ(bad.status, 2);
	EXPECT_EQ(bad.err, "orvex-extra bench: unknown baseline 'warm' (direct, cold or page-cache)\n");
}

} // namespace
