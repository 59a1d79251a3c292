// orvex-extra gpus: the GPU set of files placed on the sample machine's
// partitioned, md, multipath and incapable devices, and the reason given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

// Fixture for the gpus subcommand: each call builds a new sample machine in which the one
// temporary file is reported as living on a chosen block device.
class CliGpus : public LibraryToolTest
{
protected:
	void SetUp() override
	{
		LibraryToolTest::SetUp();
		// When the base fixture has skipped the test, nothing is written and the test body does
		// not run.
		if (IsSkipped())
			return;
		// The content does not matter; only the file's device number is used, and gpus_on binds it
		// to a device name.
		file_ = dir_.write_file("table.dat", "data");
	}
	// The sample machine with our temporary files on `device`.
	ToolResult gpus_on(const std::string &device, std::vector<std::string> args)
	{
		// Each call gets its own numbered directory (machine0, machine1, ...), so the rows of one
		// test never share or overwrite a machine tree.
		std::string parent = dir_.path() + "/machine" + std::to_string(machines_++);
		mkdir(parent.c_str(), 0755);
		// The "device=number" override binds the device name to file_'s device number, so the tool
		// resolves file_ to that device.
		std::string root = make_sample_machine(parent, "dual-socket-8gpu", {device + "=" + device_number_of(file_)});
		// The global --root has to come before the subcommand, so both are put ahead of the
		// caller's arguments.
		args.insert(args.begin(), {"--root", root, "gpus"});
		return run_tool(args);
	}
	TempDir dir_;
	std::string file_;
	int machines_ = 0;
};

struct DeviceCase
{
	// The device the file sits on, the --policy value, the expected GPU field, and a substring of
	// the reason.
	const char *device, *policy, *gpus, *reason;
};

TEST_F(CliGpus, FilesOnEveryKindOfDevice)
{
	// The policy changes the set for the same device: nvme5n1p1 gives GPUs 4,5 under optimal but
	// 4-7 under numa, and dm-0 gives 4,5 under optimal but 0-7 under system.
	const DeviceCase cases[] = {
		{"nvme5n1p1", "optimal", "GPUs 4,5", "partition of nvme5n1: nvme-device [nvme5n1] (0000:9c:00.0)"},
		{"nvme5n1p1", "numa", "GPUs 4-7", "partition of nvme5n1"},
		{"md0", "optimal", "GPUs 0,1", "md-raid0 volume [md0]"},
		{"nvme3n1", "optimal", "GPUs 2,3", "nvme-device [nvme3n1] (0000:3e:00.0)"},
		{"md1", "optimal", "GPUs 4,5", "md-raid1 volume [md1]"},
		{"nvme8n1", "optimal", "GPUs none", "not capable: 'nvme8n1' is not a local nvme storage (transport layer: tcp)"},
		{"dm-0", "optimal", "GPUs 4,5", "device-mapper volume [dm-0]"},
		{"sda1", "optimal", "GPUs none", "not capable: "},
		{"dm-0", "system", "GPUs 0-7", "device dm-0"},
	};
	for (const auto &c : cases) {
		ToolResult r = gpus_on(c.device, {"--policy", c.policy, file_});
		SKIP_IF_PART_MISSING(r);
		ASSERT_EQ(r.status, 0) << c.device << ": " << r.err;
		// rfind at position 0 is a prefix test: the output must begin with the path, two spaces,
		// the GPU field, then "device NAME (".
		EXPECT_EQ(r.out.rfind(file_ + "  " + c.gpus + "  device " + c.device + " (", 0), 0u) << r.out;
		// The reason is only a substring, so sda1's "not capable: " accepts any explanation after
		// it.
		EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
		EXPECT_EQ(r.err, "") << c.device;
	}
}

TEST_F(CliGpus, ConfiguredDirectoryWinsAndHidesMissingGpus)
{
	// file_ lies inside dir_, so both paths take the configured directory's set; gpu9 does not
	// appear in it.
	ToolResult r = gpus_on("nvme0n1", {"--config", dir_.path() + "=gpu6:gpu9", file_, dir_.path()});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	// Paths are padded to the longest one: file_ is longer than dir_ by "/table.dat", so dir_ gets
	// 10 spaces before the two-space separator.
	std::string pad(file_.size() - dir_.path().size(), ' ');
	EXPECT_EQ(r.out, file_ + "  GPUs 6  configured directory " + dir_.path() + "/\n" + dir_.path() + pad +
	                     "  GPUs 6  configured directory " + dir_.path() + "/\n");
}

TEST_F(CliGpus, MissingPathFailsWithOneLineButOthersAreAnswered)
{
	// The missing path comes first, yet file_ after it is still answered.
	ToolResult r = gpus_on("nvme0n1", {dir_.path() + "/missing", file_});
	SKIP_IF_PART_MISSING(r);
	EXPECT_EQ(r.status, 1);
	auto lines = r.err_lines();
	ASSERT_EQ(lines.size(), 1u) << r.err;
	EXPECT_EQ(lines[0], "orvex-extra gpus: realpath(3) could not resolve '" + dir_.path() +
	                        "/missing' : No such file or directory");
	// No --policy is given here; on nvme0n1 the answer is GPUs 0,1.
	EXPECT_EQ(r.out.rfind(file_ + "  GPUs 0,1  device nvme0n1", 0), 0u) << r.out;
}

} // namespace
