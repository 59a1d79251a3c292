// Path queries on the sample machines: a file of the test is made to live on
// a chosen sample block device (its real device number bound to it), and
// the three policies are asked about it in a process of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "machine_support.h"
#include "orvex_extra.h"
#include "test_support.h"

using namespace orvex_machines;

namespace {

// "optimal numa system default" for one path, after the build.
std::string policies(const std::string &path)
{
	std::string out;
	for (const char *policy : {"optimal", "numa", "system"})
		out += std::to_string(orvex_get_optimal_gpus_v2(path.c_str(), policy)) + " ";
	return out + std::to_string(orvex_get_optimal_gpus(path.c_str()));
}

struct DeviceCase
{
	const char *machine;
	const char *device;
	const char *expected; // optimal numa system default
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
	*os << c.device << " on " << c.machine;
}

class MachineQueries : public testing::TestWithParam<DeviceCase>
{
};

TEST_P(MachineQueries, PoliciesGiveTheDeviceSets)
{
	const DeviceCase &c = GetParam();
	orvex_test::TempDir tmp;
	std::string file = tmp.write_file("table.dat", "rows");
	std::string root = tmp.path() + "/machine";
	generate(c.machine, root, {bind_to_file(c.device, file)});
	std::string out = in_child([&] {
		std::string report = build_report(root);
		if (report.rfind("{", 0) != 0)
			return report;
		return policies(file);
	});
	EXPECT_EQ(out, c.expected) << c.device << " on " << c.machine;
}

// The sets are those the README lists for each device (GPU n is bit n).
INSTANTIATE_TEST_SUITE_P(
	Samples, MachineQueries,
	testing::Values(
		DeviceCase{"dual-socket-8gpu", "nvme0n1", "3 15 255 3"},       // raw namespace
		DeviceCase{"dual-socket-8gpu", "nvme4n2", "15 15 255 15"},     // tie of four GPUs
		DeviceCase{"dual-socket-8gpu", "nvme5n1p1", "48 240 255 48"},  // partition
		DeviceCase{"dual-socket-8gpu", "md0", "3 15 255 3"},           // RAID-0: intersection
		DeviceCase{"dual-socket-8gpu", "md1", "48 240 255 48"},        // RAID-1: intersection
		DeviceCase{"dual-socket-8gpu", "dm-0", "48 240 255 48"},       // device mapper: its slave
		DeviceCase{"dual-socket-8gpu", "nvme8n1", "0 0 255 0"},        // NVMe over TCP
		DeviceCase{"dual-socket-8gpu", "nvme3n1", "12 15 255 12"},     // multipath: first path
		DeviceCase{"dual-socket-8gpu", "sda1", "0 0 255 0"},           // SATA partition
		DeviceCase{"dual-socket-8gpu-nvfs", "nvme5n1p1", "48 240 255 48"},
		DeviceCase{"dual-socket-8gpu-nvfs", "md0", "3 15 255 3"},
		DeviceCase{"cloud-vm", "nvme0n1p1", "3 15 15 3"},
		DeviceCase{"cloud-vm", "nvme3n1", "15 15 15 15"},              // 7 across complexes
		DeviceCase{"cloud-vm", "nvme4n1", "15 0 15 15"},               // bus without affinity
		DeviceCase{"no-gpu", "md0", "0 0 0 0"}),
	[](const auto &info) {
		std::string n = std::string(info.param.machine) + "_" + info.param.device;
		for (char &c : n)
			if (c == '-')
				c = '_';
		return n;
	});

// A symbolic link is followed: the device of its target decides, not the
// file system the link lies on.
TEST(MachineQueries, SymbolicLinkTakesItsTargetsDevice)
{
	orvex_test::TempDir tmp;
	std::string file = tmp.write_file("table.dat", "rows");
	struct stat shm, here;
	if (stat("/dev/shm", &shm) != 0 || stat(file.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
		GTEST_SKIP() << "needs /dev/shm on a file system other than " << tmp.path();
	std::string link = "/dev/shm/orvex-machines-link-" + std::to_string(getpid());
	ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
	std::string root = tmp.path() + "/machine";
	generate("dual-socket-8gpu", root, {bind_to_file("nvme5n1p1", file)});
	std::string out = in_child([&] {
		std::string report = build_report(root);
		return report.rfind("{", 0) == 0 ? policies(link) : report;
	});
	unlink(link.c_str());
	EXPECT_EQ(out, "48 240 255 48");
}

std::string canonical(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) ? buf : path;
}

// Configured directories: prefix match on whole components, the first entry
// that matches wins, GPUs that do not exist are masked off; other paths
// fall back to their device.  The report shows the configured sets masked.
TEST(MachineConfiguredDirectories, MatchWholeComponentsFirstEntryWinsAndMask)
{
	orvex_test::TempDir tmp;
	std::string dir = canonical(tmp.path());
	for (const char *d : {"data", "data/t1", "data/hot", "database", "gpuless"})
		ASSERT_EQ(mkdir((dir + "/" + d).c_str(), 0755), 0) << d;
	for (const char *f : {"data/t1/f", "data/hot/x", "database/y", "gpuless/z"})
		tmp.write_file(f, "rows");
	std::string root = dir + "/machine";
	generate("dual-socket-8gpu", root, {bind_to_file("nvme0n1", dir + "/data/t1/f")});
	std::string config = "nvme2=gpu4, " + dir + "/data=gpu6:gpu7, " + dir + "/data/hot=gpu1, " +
			     dir + "/gpuless=gpu5:gpu40";

	std::string out = in_child([&] {
		std::string report = build_report(root, config.c_str());
		std::string text = report + "\n";
		for (const char *p : {"data", "data/", "data/t1/f", "data/hot/x", "database/y",
				      "gpuless/z"})
			text += std::string(p) + ": " + policies(dir + "/" + p) + "\n";
		return text;
	});
	std::string report = out.substr(0, out.find('\n'));
	std::string queries = out.substr(out.find('\n') + 1);
	EXPECT_EQ(queries, "data: 192 192 255 192\n"
			   "data/: 192 192 255 192\n"
			   "data/t1/f: 192 192 255 192\n"
			   "data/hot/x: 192 192 255 192\n"
			   "database/y: 3 15 255 3\n"
			   "gpuless/z: 32 32 255 32\n");

	// The manual golden: nvme2's sets replaced, directories in configuration
	// order with masked sets.  The temporary directory reads @DIR@.
	for (size_t at; (at = report.find(dir)) != std::string::npos;)
		report.replace(at, dir.size(), "@DIR@");
	if (updating_goldens())
		write_golden("dual-socket-8gpu-manual.json", report + "\n");
	else
		EXPECT_EQ(read_golden("dual-socket-8gpu-manual.json"), report + "\n");
}

// A controller set by the configuration is resolved with its new sets: the
// build resolves block devices after applying the configuration, so a
// volume over it intersects the configured set.
TEST(MachineConfiguredDirectories, ControllerOverrideReachesVolumesOverIt)
{
	orvex_test::TempDir tmp;
	std::string file = tmp.write_file("table.dat", "rows");
	std::string root = tmp.path() + "/machine";
	generate("dual-socket-8gpu", root, {bind_to_file("md0", file)});
	std::string out = in_child([&] {
		std::string report = build_report(root, "nvme4=gpu1");
		return report.rfind("{", 0) == 0 ? policies(file) : report;
	});
	EXPECT_EQ(out, "2 2 255 2");
}

} // namespace
