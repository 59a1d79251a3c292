// Block-device resolution: partitions, md RAID-0 volumes, NVMe namespaces
// (also behind native multipath) and everything that has no GPU affinity.
#include <gtest/gtest.h>

#include <unistd.h>

#include "machine_fixture.h"
#include "pcie_test_util.h"

using namespace orvex_test;

namespace {

// One root complex with NVMe controllers nvme0 (00:03.0) and nvme1 (00:04.0), namespaces nvme0n1
// 259:0 and nvme1n1 259:2, partitions 259:1 and 259:3, a TCP controller with nvme2n1 259:4, and a
// multipath namespace nvme3n1 259:5 whose subsystem holds controller nvme1.
struct BlockMachine : Machine
{
	std::string rc0;
	// The page size, against which md chunk sizes are checked.
	long page = sysconf(_SC_PAGESIZE);

	BlockMachine()
	{
		rc0 = root_complex(0, 0, "00ff\n");
		namespace_of(nvme(function(rc0, "0000:00:03.0"), "nvme0"), "nvme0n1", 0);
		namespace_of(nvme(function(rc0, "0000:00:04.0"), "nvme1"), "nvme1n1", 2);
		partition(rc0 + "/0000:00:03.0/nvme/nvme0/nvme0n1", "nvme0n1p1", 259, 1);
		partition(rc0 + "/0000:00:04.0/nvme/nvme1/nvme1n1", "nvme1n1p1", 259, 3);
		// NVMe over TCP: a controller without a PCI device.
		std::string tcp = nvme(function(rc0, "0000:00:05.0"), "nvme2");
		write(tcp + "/transport", "tcp\n");
		namespace_of(tcp, "nvme2n1", 4);
		// Native multipath: the namespace hangs below its subsystem.
		std::string subsys = "sys/devices/virtual/nvme-subsystem/nvme-subsys0";
		block(subsys + "/nvme3n1", 259, 5, "../../nvme-subsys0");
		link(subsys + "/nvme1", relative_link(subsys, "sys/class/nvme/nvme1"));
		write(subsys + "/subsysnqn", "nqn.2014-08.org.nvmexpress:uuid\n");
		link("sys/class/nvme-subsystem/nvme-subsys0", relative_link("sys/class/nvme-subsystem", subsys));
	}

	void namespace_of(const std::string &ctrl, const std::string &name, unsigned minor) const
	{
		// The device link names the controller, the last component of ctrl: a controller directory
		// ending in "nvme/nvme0" gives "../../nvme0".
		block(ctrl + "/" + name, 259, minor, "../../" + ctrl.substr(ctrl.rfind('/') + 1));
	}

	// An md volume; chunk nullptr leaves chunk_size out, level nullptr level.
	void md(const std::string &name, unsigned minor, const char *level, const char *chunk,
	        const std::vector<std::string> &members) const
	{
		std::string dir = "sys/devices/virtual/block/" + name;
		block(dir, 9, minor);
		mkdir(dir + "/md");
		if (level)
			write(dir + "/md/level", std::string(level) + "\n");
		if (chunk)
			write(dir + "/md/chunk_size", std::string(chunk) + "\n");
		// Slot rd<i> links to dev-<i>, whose block link reaches the member. An empty member leaves
		// dev-<i> without that link, so the walk down the volume fails at that slot.
		for (size_t i = 0; i < members.size(); i++)
		{
			std::string slot = dir + "/md/rd" + std::to_string(i);
			std::string devdir = dir + "/md/dev-" + std::to_string(i);
			link(slot, "dev-" + std::to_string(i));
			if (!members[i].empty())
				link(devdir + "/block", relative_link(devdir, members[i]));
			else
				mkdir(devdir);
		}
	}

	std::string part(int ctrl) const
	{
		// Any ctrl other than 0 gives nvme1's partition.
		return ctrl == 0 ? rc0 + "/0000:00:03.0/nvme/nvme0/nvme0n1/nvme0n1p1"
		                 : rc0 + "/0000:00:04.0/nvme/nvme1/nvme1n1/nvme1n1p1";
	}

	// Discovers the controllers and gives them known sets.
	void discover() const
	{
		// Starts the model over so that controllers of an earlier test do not remain in the lists.
		reset_topology();
		orvex::sysfs_read_pcie_root_complex();
		PcieDevice *n0 = find_device(&orvex::topology().pcie_nvme_list, "0000:00:03.0");
		PcieDevice *n1 = find_device(&orvex::topology().pcie_nvme_list, "0000:00:04.0");
		ASSERT_TRUE(n0 && n1);
		// Fixed sets keep the expectations apart from GPU discovery: nvme0 has optimal 0x3 and
		// numa 0x1, nvme1 has optimal 0x6 and numa 0x4.
		n0->optimal_gpus = 0x3;
		n0->numa_gpus = 0x1;
		n1->optimal_gpus = 0x6;
		n1->numa_gpus = 0x4;
	}
};

struct Expect
{
	unsigned major, minor;
	const char *name;
	GpuMask optimal, numa;
	// Each pair must match one captured report by level and by the start of its message; further
	// reports are allowed.
	std::vector<std::pair<int, std::string>> reports; // level, start of message
};

void check(const Expect &e)
{
	// Captures reports while the lookup runs; every captured report must come from the "pcie"
	// file, including ones the test does not list.
	ReportCapture cap(2);
	BlkdevInfo *info = orvex::sysfs_lookup_optimal_gpus(e.major, e.minor);
	ASSERT_NE(info, nullptr);
	EXPECT_STREQ(info->name, e.name);
	EXPECT_EQ(info->optimal_gpus, e.optimal) << e.name;
	EXPECT_EQ(info->numa_gpus, e.numa) << e.name;
	for (const auto &[level, text] : e.reports)
		EXPECT_TRUE(cap.contains(level, text)) << e.name << ": " << text << "\n" << cap.dump();
	for (const auto &r : cap.reports())
		EXPECT_EQ(r.filename, "pcie");
}

} // namespace

TEST(Blkdev, NamespacesPartitionsAndMultipath)
{
	BlockMachine m;
	m.discover();
	// The partition takes its controller's sets; the multipath namespace nvme3n1 is reached
	// through nvme1 and gets 0x6/0x4; the TCP namespace gets no sets.
	check({259, 1, "nvme0n1p1", 0x3, 0x1,
	       {{'I', "nvme-device [nvme0n1] (0000:00:03.0) optimal_gpus=00000003 numa_gpus=00000001"}}});
	// The disk under the partition got a record of its own.
	BlkdevInfo *disk = orvex::sysfs_lookup_optimal_gpus(259, 0);
	EXPECT_STREQ(disk->name, "nvme0n1");
	EXPECT_EQ(disk->optimal_gpus, 0x3u);
	check({259, 5, "nvme3n1", 0x6, 0x4, {{'I', "nvme-device [nvme3n1] (0000:00:04.0)"}}});
	check({259, 4, "nvme2n1", 0, 0,
	       {{'D', "'nvme2n1' is not a local nvme storage (transport layer: tcp)"},
	        {'I', "block-device [nvme2n1] (259,4) is not Drasilo capable"}}});
}

TEST(Blkdev, MdRaid0TakesTheIntersectionOfItsMembers)
{
	BlockMachine m;
	// Eight pages, for example 32768 with 4096-byte pages.
	std::string chunk8 = std::to_string(8 * m.page);
	// md0 and md1 intersect both partitions: optimal 0x3 & 0x6 = 0x2 and numa 0x1 & 0x4 = 0. A
	// single-member volume takes its member's sets unchanged.
	m.md("md0", 0, "raid0", "524288", {m.part(0), m.part(1)});
	m.md("md1", 1, "raid1", "524288", {m.part(0), m.part(1)});
	m.md("md3", 3, "raid0", chunk8.c_str(), {m.part(0)});
	m.md("md4", 4, "raid0", nullptr, {m.part(0)});
	m.md("md5", 5, nullptr, "524288", {m.part(0)});
	// The empty first slot cannot be walked, yet md6 ends with member 1's sets alone, 0x6/0x4. md7
	// has no members and gets 0, still reported as a raid0 volume.
	m.md("md6", 6, "raid0", "524288", {"", m.part(1)});
	m.md("md7", 7, "raid0", "524288", {});
	m.discover();

	check({9, 0, "md0", 0x2, 0x0, {{'I', "md-raid0 volume [md0] optimal_gpus=00000002 numa_gpus=00000000"}}});
	check({9, 1, "md1", 0x2, 0x0, {{'I', "md-raid1 volume [md1] optimal_gpus=00000002 numa_gpus=00000000"}}});
	check({9, 3, "md3", 0x3, 0x1, {}});
	check({9, 4, "md4", 0, 0, {{'D', "unknown md-raid0 chunk-size of 'md4'"}}});
	check({9, 5, "md5", 0, 0, {{'D', "not a supported md-raid level of 'md5' [UNKNOWN]"}}});
	check({9, 6, "md6", 0x6, 0x4,
	       {{'D', "unable to walk down 'md6' sub-drives at '" + m.root() + "/sys/dev/block/9:6/md/rd0/block/dev'"}}});
	check({9, 7, "md7", 0, 0, {{'I', "md-raid0 volume [md7] optimal_gpus=00000000 numa_gpus=00000000"}}});
}

// Mirrors and device-mapper volumes (LVM and the like) lie on their members
// as RAID-0 does: the GPUs near every member.
TEST(Blkdev, MirrorsAndDeviceMapperVolumesTakeTheirMembersSets)
{
	BlockMachine m;
	m.md("md10", 10, "raid10", "524288", {m.part(0), m.part(1)});
	// A raid1 without chunk_size is accepted, unlike the raid0 md4, and takes its member's sets.
	m.md("md11", 11, "raid1", nullptr, {m.part(0)});
	m.md("md12", 12, "raid5", "524288", {m.part(0), m.part(1)});
	// A device-mapper volume with major 253 and a slaves directory; each slave link is named after
	// the last component of the slave's path.
	auto dm = [&](const std::string &name, unsigned minor, const std::vector<std::string> &slaves) {
		std::string dir = "sys/devices/virtual/block/" + name;
		m.block(dir, 253, minor);
		m.write(dir + "/dm/name", "vg-" + name + "\n");
		m.mkdir(dir + "/slaves");
		for (const std::string &s : slaves)
			m.link(dir + "/slaves/" + s.substr(s.rfind('/') + 1), relative_link(dir + "/slaves", s));
	};
	dm("dm-1", 1, {m.part(0), m.part(1)});
	dm("dm-2", 2, {m.part(1)});
	dm("dm-3", 3, {});
	// md13 lies on dm-2, which lies on nvme1n1p1, so the sets pass through two levels of volumes:
	// 0x6/0x4.
	m.md("md13", 13, "raid1", nullptr, {"sys/devices/virtual/block/dm-2"});
	m.discover();

	check({9, 10, "md10", 0x2, 0x0, {{'I', "md-raid10 volume [md10] optimal_gpus=00000002 numa_gpus=00000000"}}});
	check({9, 11, "md11", 0x3, 0x1, {}});
	check({9, 12, "md12", 0, 0, {{'D', "not a supported md-raid level of 'md12' [raid5]"},
	                             {'I', "block-device [md12] (9,12) is not Drasilo capable"}}});
	check({253, 1, "dm-1", 0x2, 0x0,
	       {{'I', "device-mapper volume [dm-1] optimal_gpus=00000002 numa_gpus=00000000"}}});
	check({9, 13, "md13", 0x6, 0x4, {}});
	// A device-mapper volume without slaves is not capable, whereas the member-less md7 reports an
	// empty intersection.
	check({253, 3, "dm-3", 0, 0, {{'I', "block-device [dm-3] (253,3) is not Drasilo capable"}}});
}

TEST(Blkdev, ChunkSizeMustBeWholePages)
{
	BlockMachine m;
	std::string page = std::to_string(m.page);
	// The rejected values are 2048 (less than any page of at least 4096 bytes), page + 512 (not
	// whole pages), a trailing "x", empty, negative and zero. One page and three pages are
	// accepted.
	struct Case { std::string chunk; bool accepted; } cases[] = {
		{"2048", false}, {page, true}, {std::to_string(3 * m.page), true},
		{std::to_string(m.page + 512), false}, {page + "x", false}, {"", false},
		{"-" + page, false}, {"0", false},
	};
	unsigned minor = 20;
	for (const auto &c : cases)
	{
		m.md("md" + std::to_string(minor), minor, "raid0", c.chunk.c_str(), {m.part(0)});
		minor++;
	}
	m.discover();
	// Minors start again at 20, so each case meets the volume made for it in the first loop.
	minor = 20;
	for (const auto &c : cases)
	{
		std::string name = "md" + std::to_string(minor);
		if (c.accepted)
			check({9, minor, name.c_str(), 0x3, 0x1, {}});
		else
			check({9, minor, name.c_str(), 0, 0,
			       {{'D', "not a supported md-raid chunk-size (" + c.chunk + ") of '" + name + "'"}}});
		minor++;
	}
}

TEST(Blkdev, DevicesWithoutAffinity)
{
	BlockMachine m;
	// Each device fails a different step: dm-0 has no md directory and no device link, and sda's
	// device link names a SCSI address.
	m.block("sys/devices/virtual/block/dm-0", 253, 0);
	m.block("sys/devices/platform/host0/sda", 8, 0, "../../../host0/0:0:0:0");
	std::string subsys = "sys/devices/virtual/nvme-subsystem/";
	// nvme9n1's subsystem name has no number, and nvme7n1's subsystem has no class link. nvme8n1's
	// subsystem has a class link but holds no controller.
	m.block(subsys + "nvme-subsysX/nvme9n1", 259, 9, "../../nvme-subsysX");
	m.block(subsys + "nvme-subsys7/nvme7n1", 259, 7, "../../nvme-subsys7");
	m.block(subsys + "nvme-subsys8/nvme8n1", 259, 8, "../../nvme-subsys8");
	m.link("sys/class/nvme-subsystem/nvme-subsys8", "../../devices/virtual/nvme-subsystem/nvme-subsys8");
	m.block("sys/devices/virtual/block/nvme10n1", 259, 10, "../../nvmeX10");
	// nvme10n1 links to a name that is not a controller, and nvme11 has no transport file.
	// nvme12's address does not parse, and nvme13's address names no discovered controller.
	m.write("sys/class/nvme/nvme11/address", "0000:00:0b.0\n");
	m.block("sys/devices/virtual/block/nvme11n1", 259, 11, "../../nvme11");
	m.write("sys/class/nvme/nvme12/transport", "pcie\n");
	m.write("sys/class/nvme/nvme12/address", "garbage\n");
	m.block("sys/devices/virtual/block/nvme12n1", 259, 12, "../../nvme12");
	m.write("sys/class/nvme/nvme13/transport", "pcie\n");
	m.write("sys/class/nvme/nvme13/address", "0000:00:0d.0\n");
	m.block("sys/devices/virtual/block/nvme13n1", 259, 13, "../../nvme13");
	m.discover();

	const std::string root = m.root();
	check({253, 0, "dm-0", 0, 0,
	       {{'D', "'dm-0' is not a partitioned block."},
	        {'D', "'dm-0' not a md-raid volume"},
	        {'D', "unable to read '" + root + "/sys/dev/block/253:0/device'"},
	        {'I', "block-device [dm-0] (253,0) is not Drasilo capable"}}});
	check({8, 0, "sda", 0, 0, {{'D', "raw block device 'sda' is not a nvme device (0:0:0:0)"}}});
	check({259, 9, "nvme9n1", 0, 0, {{'D', "unable to identidy nvme device-id of 'nvme9n1' (nvme-subsysX)"}}});
	check({259, 7, "nvme7n1", 0, 0,
	       {{'D', "unable to open '" + root + "/sys/class/nvme-subsystem/nvme-subsys7' to identify nvme device (nvme7n1): No such file or directory"}}});
	check({259, 8, "nvme8n1", 0, 0,
	       {{'D', "unable to identidy nvme device-id of 'nvme8n1' (" + root + "/sys/class/nvme-subsystem/nvme-subsys8)"}}});
	check({259, 10, "nvme10n1", 0, 0, {{'D', "unable to identidy nvme device-id of 'nvme10n1' (nvmeX10)"}}});
	check({259, 11, "nvme11n1", 0, 0, {{'D', "'nvme11n1' is not a local nvme storage (transport layer: UNKNOWN)"}}});
	check({259, 12, "nvme12n1", 0, 0, {{'D', "unable to fetch PCI-E device address of 'nvme12n1' [garbage]"}}});
	check({259, 13, "nvme13n1", 0, 0, {{'I', "nvme-device [nvme13n1] misses optimal-GPUs setting"}}});
	// 7:99 exists nowhere in the tree, so it is named "block(7,99)".
	check({7, 99, "block(7,99)", 0, 0,
	       {{'D', "'block(7,99)' is not a partitioned block."},
	        {'I', "block-device [block(7,99)] (7,99) is not Drasilo capable"}}});
}

TEST(Blkdev, AnswersAreCachedAndNeverChange)
{
	BlockMachine m;
	m.discover();
	// Resolving partition 259:3 also records its disk nvme1n1, 259:2, which is later answered with
	// no report.
	BlkdevInfo *first = orvex::sysfs_lookup_optimal_gpus(259, 3);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->optimal_gpus, 0x6u);

	// Later changes of the controller or of sysfs do not reach the record.
	find_device(&orvex::topology().pcie_nvme_list, "0000:00:04.0")->optimal_gpus = 0x1;
	m.write("sys/class/nvme/nvme1/transport", "rdma\n");
	ReportCapture cap(2);
	EXPECT_EQ(orvex::sysfs_lookup_optimal_gpus(259, 3), first);
	EXPECT_EQ(orvex::sysfs_lookup_optimal_gpus(259, 2)->optimal_gpus, 0x6u);
	EXPECT_TRUE(cap.reports().empty()) << cap.dump();
}

TEST(Blkdev, PartitionWhoseDiskCannotBeResolvedFallsThrough)
{
	BlockMachine m;
	std::string dir = m.rc0 + "/0000:00:03.0/nvme/nvme0/nvme0n1/nvme0n1p2";
	// A second partition of nvme0n1. Its disk's dev file is made unreadable, so the lookup falls
	// through to the partition's own device link "../../nvme0" and takes nvme0's sets.
	m.block(dir, 259, 30, "../../nvme0");
	m.write(dir + "/partition", "2\n");
	m.write(m.rc0 + "/0000:00:03.0/nvme/nvme0/nvme0n1/dev", "garbage\n");
	m.discover();
	check({259, 30, "nvme0n1p2", 0x3, 0x1,
	       {{'D', "could not identity the raw block device that holds partition 'nvme0n1p2'"}}});
}
