// orvex-extra topology --report: the table and the DOT picture of a saved
// JSON report, drawn without loading the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

// Two GPUs, an NVMe controller near GPU0 with both GPUs on its NUMA node,
// an HCA without GPUs, and a configured directory.
const char kReport[] =
    "{ \"gpus\" : [ { \"dindex\" : \"0\", \"name\" : \"ModelA\", \"uuid\" : \"GPU-1111\", \"pcie\" : \"0000:01:00:0\" },"
    " { \"dindex\" : \"1\", \"name\" : \"ModelA\", \"uuid\" : \"GPU-2222\", \"pcie\" : \"0000:81:00:0\" } ],"
    " \"disk\" : [ { \"type\" : \"nvme\", \"name\" : \"nvme0\", \"model\" : \"ModelB\", \"pcie\" : \"0000:02:00:0\","
    " \"distance\" : \"3\", \"optimal_gpus\" : \"1\", \"numa_gpus\" : \"3\" },"
    " { \"type\" : \"hca\", \"name\" : \"mlx5_0\", \"hca_type\" : \"MT4123\", \"pcie\" : \"0000:03:00:0\","
    " \"distance\" : \"-1\", \"optimal_gpus\" : \"0\", \"numa_gpus\" : \"0\" } ],"
    " \"vfs\" : [ { \"dir\" : \"/opt/data/\", \"optimal_gpus\" : \"2\" } ]}\n";

// A plain test fixture with no library setup: every test renders a report file through topology
// --report.
class CliRender : public ::testing::Test
{
protected:
	// Tests that need a different report overwrite report_ after this; render reads report_ at
	// call time, so it picks up the new file.
	void SetUp() override { report_ = dir_.write_file("report.json", kReport); }
	ToolResult render(std::vector<std::string> args)
	{
		// --report is placed right after "topology", ahead of the caller's format options.
		args.insert(args.begin(), {"topology", "--report", report_});
		return run_tool(args);
	}
	TempDir dir_;
	std::string report_;
};

TEST_F(CliRender, TableLikeTopoMatrix)
{
	ToolResult r = render({"--format", "table"});
	ASSERT_EQ(r.status, 0) << r.err;
	// Addresses saved as "0000:01:00:0" print as "0000:01:00.0". The GPU fields are read as bit
	// masks: optimal "1" gives GPU 0, numa "3" gives 0,1, and the directory's "2" gives GPU 1. So
	// nvme0 shows "3 N" under GPU0 (distance 3, nearest) and "N" under GPU1. The HCA's distance -1
	// and masks 0 print as "-" and "none".
	EXPECT_EQ(r.out,
	          "GPU   PCIe          Name    UUID\n"
	          "GPU0  0000:01:00.0  ModelA  GPU-1111\n"
	          "GPU1  0000:81:00.0  ModelA  GPU-2222\n"
	          "\n"
	          "Storage  GPU0  GPU1  Type  PCIe          Distance  Optimal GPUs  NUMA GPUs  Model\n"
	          "nvme0    3 N   N     nvme  0000:02:00.0  3         0             0,1        ModelB\n"
	          "mlx5_0   -     -     hca   0000:03:00.0  none      none          none       MT4123\n"
	          "\n"
	          "Legend: a number is the PCIe distance to that GPU, one of the nearest to the\n"
	          "device; N: same CPU affinity (NUMA node); -: neither.  GPUn is the library's\n"
	          "own number (gpuN in --config), not nvidia-smi's or CUDA's: match GPUs by PCIe\n"
	          "address or UUID.  Block devices on local NVMe (partitions, md and device-mapper\n"
	          "volumes over them) are capable: they take these sets; others get no GPUs (see\n"
	          "gpus PATH).\n"
	          "\n"
	          "Configured directories:\n"
	          "  /opt/data/  GPUs 1\n");
}

TEST_F(CliRender, JsonOfASavedReportIsUnchanged)
{
	ToolResult r = render({"--format", "json"});
	ASSERT_EQ(r.status, 0) << r.err;
	// The json format passes the saved report through byte for byte, trailing newline included.
	EXPECT_EQ(r.out, kReport);
}

TEST_F(CliRender, EmptyTopology)
{
	// An empty object has no sections, so each table prints its own "found nothing" line instead.
	report_ = dir_.write_file("empty.json", "{}");
	ToolResult r = render({"--format", "table"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "No GPUs found.\n\nNo NVMe or InfiniBand devices found.\n");
}

TEST_F(CliRender, DotWithoutATreeStillShowsDevicesAndAffinity)
{
	// dir_ holds only the report and no sysfs tree, so nodes and affinity edges come from the
	// report alone.
	ToolResult r = render({"--format", "dot", "--root", dir_.path()});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("digraph pcie {", 0), 0u);
	EXPECT_NE(r.out.find("\"0000:01:00.0\" [label=\"GPU0\\nModelA\\n0000:01:00.0\""), std::string::npos) << r.out;
	// Storage node ids add "/nvme" or "/hca" to the address so they never collide with a GPU node,
	// which is keyed by the bare address.
	EXPECT_NE(r.out.find("\"0000:03:00.0/hca\" [label=\"mlx5_0\\nMT4123\\n0000:03:00.0\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"0000:02:00.0/nvme\" -> \"0000:01:00.0\" [style=dashed"), std::string::npos);
	// The dashed edge follows the optimal mask 1, so it goes to GPU0 only, not to GPU1 at
	// 0000:81:00.0, although GPU1 shares the NUMA node.
	EXPECT_EQ(r.out.find("\"0000:02:00.0/nvme\" -> \"0000:81:00.0\""), std::string::npos);
}

TEST_F(CliRender, DotFollowsTheSysfsTreeAndGraphvizParsesIt)
{
	// With a sysfs tree under the root, the picture gains the root complex and the bridge edges.
	make_small_machine(dir_.path());
	ToolResult r = render({"--format", "dot", "--root", dir_.path()});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"pci0000:00\" [label=\"root complex\\n0000:00\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"pci0000:00\" -> \"0000:00:01.0\";"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"0000:00:01.0\" -> \"0000:01:00.0\";"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"0000:00:01.0\" -> \"0000:02:00.0/nvme\";"), std::string::npos) << r.out;
	// The dot text is checked first, so the skip only drops the rendered-picture check.
	if (access("/usr/bin/dot", X_OK) != 0)
		GTEST_SKIP() << "Graphviz is not installed";
	std::string svg = dir_.path() + "/pcie.svg";
	ToolResult pic = render({"--format", "svg", "--root", dir_.path(), "--output", svg});
	ASSERT_EQ(pic.status, 0) << pic.err;
	EXPECT_NE(read_file(svg).find("root complex"), std::string::npos);
}

TEST_F(CliRender, MalformedReportIsOneLine)
{
	// Truncated JSON: status 1 and one line with the prefix. The rest of the parser's message is
	// not checked.
	report_ = dir_.write_file("bad.json", "{ \"gpus\" : [ ");
	ToolResult r = render({"--format", "table"});
	EXPECT_EQ(r.status, 1);
	auto lines = r.err_lines();
	ASSERT_EQ(lines.size(), 1u) << r.err;
	EXPECT_EQ(lines[0].rfind("orvex-extra topology: malformed JSON", 0), 0u) << lines[0];
}

} // namespace
