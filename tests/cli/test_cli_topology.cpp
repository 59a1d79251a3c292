// orvex-extra info, topology and snapshot against small sample machines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

// Fixture giving each test a new small machine tree in machine_; topology() runs the subcommand
// with --root pointing at it.
class CliMachine : public LibraryToolTest
{
protected:
	void SetUp() override
	{
		LibraryToolTest::SetUp();
		if (IsSkipped())
			return;
		// Per the outputs below, the small machine has GPU0 at 0000:01:00.0 and nvme0 at
		// 0000:02:00.0, both behind the bridge 0000:00:01.0.
		make_small_machine(machine_.path());
	}
	ToolResult topology(std::vector<std::string> args)
	{
		// The global --root has to come before the subcommand.
		args.insert(args.begin(), {"--root", machine_.path(), "topology"});
		return run_tool(args);
	}
	TempDir machine_;
};

TEST_F(CliMachine, InfoShowsTheBuildLineAndTransports)
{
	ToolResult r = run_tool({"--root", machine_.path(), "info"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("platform:    stand-in"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("  vfs "), std::string::npos) << r.out;
	// No LISTING_ORDER file exists in the tree, so the root line says directories are read in name
	// order.
	EXPECT_NE(r.out.find("root:        " + machine_.path() + " (no listing order recorded: directories in name order)"),
	          std::string::npos) << r.out;
	// The build line is matched exactly. When it is absent, the test skips rather than fails, so
	// the line checks above still run.
	if (r.out.find("api_version=20250316,cufile=on,nvme_vorna=off,nvidia-fs=off,githash=") == std::string::npos)
		GTEST_SKIP() << "module start-up not built yet: " << r.out;
	// Checked only after the skip, because it depends on the same build line.
	EXPECT_NE(r.out.find("not a cloud VM"), std::string::npos) << r.out;
}

TEST_F(CliMachine, InfoTellsHowFilesAreRead)
{
	// No --root here: info describes these files on this machine's own storage.
	std::string data = machine_.write_file("data", std::string(10000, 'd'));
	std::string empty = machine_.write_file("empty", "");
	ToolResult r = run_tool({"info", data, empty});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	// Names are padded to equal width: ".../empty" is one character longer than ".../data", so
	// data gets three spaces and empty two.
	EXPECT_NE(r.out.find("files:\n  " + data + "   cufile reads it straight into simulated GPU memory\n  " + empty +
	                     "  empty: nothing to read\n"), std::string::npos) << r.out;
}

// Every file gets its answer: those that cannot be read are named one by
// one, and the others are still shown.
TEST_F(CliMachine, InfoReportsEveryFile)
{
	std::string data = machine_.write_file("data", std::string(10000, 'd'));
	std::string fifo = machine_.path() + "/fifo", missing = machine_.path() + "/missing";
	// A FIFO is not a regular file; the tool refuses it instead of opening it.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ToolResult r = run_tool({"info", missing, data, fifo});
	SKIP_IF_PART_MISSING(r);
	// One bad file is enough for status 1. The errors go to stderr in argument order, while stdout
	// still lists all three files.
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.err, "orvex-extra info: cannot open '" + missing + "': No such file or directory\n"
	                 "orvex-extra info: '" + fifo + "' is not a regular file\n");
	EXPECT_NE(r.out.find("  " + missing + "  not read: cannot open"), std::string::npos) << r.out;
	// ".../missing" is three characters longer than ".../data" and ".../fifo", so each of those
	// gets five spaces instead of two.
	EXPECT_NE(r.out.find("  " + data + "     cufile reads it straight into simulated GPU memory\n"),
	          std::string::npos) << r.out;
	EXPECT_NE(r.out.find("  " + fifo + "     not read: '" + fifo + "' is not a regular file\n"), std::string::npos)
	    << r.out;
}

TEST_F(CliMachine, JsonIsTheLibraryReportUnchanged)
{
	ToolResult r = topology({"--format", "json"});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	// Each mask is "1", meaning GPU0 for both optimal and NUMA.
	EXPECT_EQ(r.out,
	          "{ \"gpus\" : [ { \"dindex\" : \"0\", \"name\" : \"Stand-in GPU\", \"uuid\" : \"GPU-0001\", "
	          "\"pcie\" : \"0000:01:00:0\" } ], \"disk\" : [ { \"type\" : \"nvme\", \"name\" : \"nvme0\", "
	          "\"model\" : \"Stand-in NVMe\", \"serial\" : \"S0001\", \"firmware\" : \"1.0\", "
	          "\"pcie\" : \"0000:02:00:0\", \"distance\" : \"3\", \"optimal_gpus\" : \"1\", "
	          "\"numa_gpus\" : \"1\" } ]}\n");
	// Not a terminal: JSON is the default.
	EXPECT_EQ(topology({}).out, r.out);
}

TEST_F(CliMachine, TableShowsDevicesAgainstGpus)
{
	// --config nvme0=gpu0 pins nvme0 to GPU0, so its Optimal and NUMA columns both show 0.
	ToolResult r = topology({"--format", "table", "--config", "nvme0=gpu0"});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("GPU0  0000:01:00.0  Stand-in GPU  GPU-0001"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Storage  GPU0  Type  PCIe          Distance  Optimal GPUs  NUMA GPUs  Model"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("nvme0    3 N   nvme  0000:02:00.0  3         0             0          Stand-in NVMe"), std::string::npos) << r.out;
}

TEST_F(CliMachine, DotDrawsTheForestAndGraphvizReadsIt)
{
	ToolResult r = topology({"--format", "dot"});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	// Solid edges follow the PCIe tree: root complex to bridge, then bridge to the GPU and to the
	// NVMe node.
	EXPECT_NE(r.out.find("\"pci0000:00\" -> \"0000:00:01.0\";"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"0000:00:01.0\" -> \"0000:01:00.0\";"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"0000:00:01.0\" -> \"0000:02:00.0/nvme\";"), std::string::npos) << r.out;
	// The dashed edge is affinity, from the storage node to its optimal GPU.
	EXPECT_NE(r.out.find("\"0000:02:00.0/nvme\" -> \"0000:01:00.0\" [style=dashed"), std::string::npos) << r.out;
	// Without the Graphviz binary, only the dot text is tested.
	if (access("/usr/bin/dot", X_OK) != 0)
		GTEST_SKIP() << "Graphviz is not installed";
	TempDir out;
	std::string svg = out.path() + "/pcie.svg";
	ToolResult pic = topology({"--format", "svg", "--output", svg});
	ASSERT_EQ(pic.status, 0) << pic.err;
	std::string text = read_file(svg);
	EXPECT_NE(text.find("<svg"), std::string::npos);
	EXPECT_NE(text.find("GPU0"), std::string::npos);
	ToolResult png = topology({"--format", "png", "--output", out.path() + "/pcie.png"});
	ASSERT_EQ(png.status, 0) << png.err;
	// A PNG file starts with one byte followed by the letters "PNG", which substr(1, 3) takes.
	EXPECT_EQ(read_file(out.path() + "/pcie.png").substr(1, 3), "PNG");
}

// A configuration the library refuses is bad input: status 2, and the line
// names the option.
TEST_F(CliMachine, BadConfigurationIsOneLine)
{
	// Each configuration the library refuses gives status 2, exactly one stderr line naming
	// --config, and empty stdout.
	const std::pair<const char *, const char *> cases[] = {
		{"nvme0=gpu99", "invalid GPU name [gpu99]"},
		{"nvme7=gpu0", "no such nvme device [nvme7]"},
		{"nvme0", "syntax error at [nvme0]"},
	};
	for (const auto &[config, message] : cases) {
		ToolResult r = topology({"--config", config});
		SKIP_IF_PART_MISSING(r);
		EXPECT_EQ(r.status, 2) << config;
		auto lines = r.err_lines();
		ASSERT_EQ(lines.size(), 1u) << r.err;
		EXPECT_EQ(lines[0], std::string("orvex-extra topology: bad --config: ") + message);
		EXPECT_EQ(r.out, "");
	}
	// gpus reports the same kind of refusal under its own prefix; the whole of stderr is that one
	// line.
	ToolResult gpus = run_tool({"--root", machine_.path(), "gpus", "--config", "garbage", "/"});
	EXPECT_EQ(gpus.status, 2);
	EXPECT_EQ(gpus.err, "orvex-extra gpus: bad --config: syntax error at [garbage]\n");
	EXPECT_EQ(gpus.out, "");
}

// The snapshot must copy file contents unchanged and replay to the same JSON as the machine it
// came from.
TEST_F(CliMachine, SnapshotReplaysTheSameTopology)
{
	TempDir snap;
	std::string dir = snap.path() + "/snap";
	ToolResult s = run_tool({"--root", machine_.path(), "snapshot", dir});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_NE(s.out.find("replay with: orvex-extra --root"), std::string::npos) << s.out;
	EXPECT_EQ(read_file(dir + "/proc/driver/nvidia/gpus/0000:01:00.0/information"),
	          read_file(machine_.path() + "/proc/driver/nvidia/gpus/0000:01:00.0/information"));
	// The skip comes after the snapshot checks, so those still run when the library part is
	// missing.
	ToolResult original = topology({"--format", "json"});
	SKIP_IF_PART_MISSING(original);
	ToolResult replay = run_tool({"--root", dir, "topology", "--format", "json"});
	EXPECT_EQ(replay.status, 0) << replay.err;
	EXPECT_EQ(replay.out, original.out);
}

// The copy stays inside its directory, whatever links the source holds: a
// link to a sibling whose name starts with the source's own name is not
// below the source.
TEST_F(CliMachine, SnapshotWritesOnlyBelowItsDirectory)
{
	TempDir top;
	// "m-outside" begins with "m", so a prefix-only test on the root path would count it as inside
	// and write it to "snap-outside".
	std::string root = top.path() + "/m", sibling = top.path() + "/m-outside", snap = top.path() + "/snap";
	make_small_machine(root);
	put_file(sibling + "/0000:00:05.0/vendor", "0x10de\n");
	// The link inside the tree points at the sibling, outside the root.
	ASSERT_EQ(symlink((sibling + "/0000:00:05.0").c_str(), (root + "/sys/devices/pci0000:00/0000:00:05.0").c_str()), 0);
	ToolResult s = run_tool({"--root", root, "snapshot", snap});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(access((top.path() + "/snap-outside").c_str(), F_OK), -1) << "written outside " << snap;
	// The real tree is still copied.
	EXPECT_EQ(access((snap + "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/vendor").c_str(), F_OK), 0);
	// The link itself is kept, as a link.
	char target[4096];
	// readlink does not add a terminator; n gives the length, and sizeof - 1 keeps the count
	// within the buffer.
	ssize_t n = readlink((snap + "/sys/devices/pci0000:00/0000:00:05.0").c_str(), target, sizeof(target) - 1);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(target, size_t(n)), sibling + "/0000:00:05.0");
}

// A replay lists a directory that the snapshot recorded in the recorded
// order (discovery, and so GPU numbering, follows it), whatever order the
// copy's file system lists it in; others in name order.
TEST_F(CliMachine, ReplayListsRecordedDirectoriesInTheirOrder)
{
	std::string rc = machine_.path() + "/sys/devices/pci0000:00";
	// A second GPU at 0000:00:05.0. In name order 0000:00:01.0 comes first, so the first GPU keeps
	// dindex 0.
	put_file(rc + "/0000:00:05.0/vendor", "0x10de\n");
	put_file(machine_.path() + "/proc/driver/nvidia/gpus/0000:00:05.0/information",
	         "Model: Second\nGPU UUID: GPU-0002\n");
	ToolResult by_name = topology({"--format", "json"});
	SKIP_IF_PART_MISSING(by_name);
	ASSERT_EQ(by_name.status, 0) << by_name.err;
	EXPECT_NE(by_name.out.find("\"dindex\" : \"0\", \"name\" : \"Stand-in GPU\""), std::string::npos) << by_name.out;

	// Format: a comment line, a directory path, then its entries tab-indented in listing order.
	// Listing 05.0 before 01.0 makes "Second" GPU0.
	put_file(machine_.path() + "/LISTING_ORDER",
	         "# recorded\n/sys/devices/pci0000:00\n\tpci_bus\n\t0000:00:05.0\n\t0000:00:01.0\n");
	ToolResult recorded = topology({"--format", "json"});
	ASSERT_EQ(recorded.status, 0) << recorded.err;
	EXPECT_NE(recorded.out.find("\"gpus\" : [ { \"dindex\" : \"0\", \"name\" : \"Second\""), std::string::npos)
		<< recorded.out;

	// A snapshot of the replay records the same order again.
	TempDir snap;
	std::string dir = snap.path() + "/snap";
	// A snapshot taken from a replayed root writes a LISTING_ORDER with the same order it read.
	ASSERT_EQ(run_tool({"--root", machine_.path(), "snapshot", dir}).status, 0);
	ToolResult again = run_tool({"--root", dir, "topology", "--format", "json"});
	EXPECT_EQ(again.out, recorded.out);
	std::string order = read_file(dir + "/LISTING_ORDER");
	EXPECT_NE(order.find("/sys/devices/pci0000:00\n\tpci_bus\n\t0000:00:05.0\n\t0000:00:01.0\n"), std::string::npos)
		<< order;
}

// This machine, live and replayed from its own snapshot: the same answers,
// and the snapshot holds /sys/devices in the machine's own listing order.
TEST_F(CliMachine, SnapshotOfThisMachineReplaysAsTheLiveRun)
{
	TempDir snap;
	std::string dir = snap.path() + "/snap";
	// With no --root, the snapshot is of this machine.
	ToolResult s = run_tool({"snapshot", dir});
	ASSERT_EQ(s.status, 0) << s.err;
	ToolResult live = run_tool({"topology", "--format", "json"});
	// Skipped only after the snapshot's own status check.
	SKIP_IF_PART_MISSING(live);
	ASSERT_EQ(live.status, 0) << live.err;
	ToolResult replay = run_tool({"--root", dir, "topology", "--format", "json"});
	ASSERT_EQ(replay.status, 0) << replay.err;
	EXPECT_EQ(replay.out, live.out);
	EXPECT_EQ(replay.err, live.err);

	// The same per-path answers, for files on this machine's own disks.
	std::vector<std::string> paths = {snap.path(), ORVEX_SOURCE_PATH, "/"};
	// The paths cover a temporary directory, the source tree and "/", so they may fall on several
	// of this machine's devices.
	std::vector<std::string> args = {"gpus"};
	args.insert(args.end(), paths.begin(), paths.end());
	ToolResult live_gpus = run_tool(args);
	// The same arguments with --root put in front, so only the root differs between the two runs.
	args.insert(args.begin(), {"--root", dir});
	ToolResult replay_gpus = run_tool(args);
	EXPECT_EQ(replay_gpus.status, live_gpus.status);
	EXPECT_EQ(replay_gpus.out, live_gpus.out);

	// The expected block is built from readdir order without "." and ".."; the snapshot must hold
	// /sys/devices in exactly this order.
	std::string listed = "/sys/devices\n";
	if (DIR *d = opendir("/sys/devices")) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				listed += std::string("\t") + e->d_name + "\n";
		closedir(d);
	}
	std::string order = read_file(dir + "/LISTING_ORDER");
	EXPECT_NE(order.find(listed), std::string::npos) << order;
}

} // namespace
