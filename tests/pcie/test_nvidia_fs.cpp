// The GPU and storage lists from the nvidia-fs peer-distance table, and the
// two exported lookups behind it.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "pcie_test_util.h"

using namespace orvex_test;

namespace {

// The header line of the peer-distance table. table() always writes it before the rows.
constexpr const char *kHeader = "gpu\t\tpeer\t\tbridge\tdistance\tp2p\tlink\tcpu\tnuma\tclass\n";

// Three GPUs (two on the peers' bus, one on a bus of another NUMA node) and
// storage devices on bus 0.
struct PeerMachine : Machine
{
	// Bus 0 ("00ff") and bus 0x40 ("ff00") have different affinities, so the GPU at 40:00.0
	// belongs to another NUMA node than the peers. The spaces after "Model:" are trimmed, which
	// gives "A". Function 13.0 holds two NVMe controllers, and 10.0 holds both an NVMe controller
	// and the HCA mlx5_1.
	PeerMachine()
	{
		std::string rc0 = root_complex(0, 0, "00ff\n");
		root_complex(0, 0x40, "ff00\n");
		gpu_information("0000:00:01.0", "Model:   A\nGPU UUID:  GPU-0\n");
		gpu_information("0000:00:02.0", "Model: B\nGPU UUID: GPU-1\n");
		gpu_information("0000:40:00.0", "Model: C\nGPU UUID: GPU-2\n");
		nvme(function(rc0, "0000:00:10.0"), "nvme0", "M0", "S0", "F0");
		nvme(function(rc0, "0000:00:11.0"), "nvme1");
		hca(function(rc0, "0000:00:12.0"), "mlx5_0", "MT4123", "guid");
		nvme(function(rc0, "0000:00:13.0"), "nvme3");
		nvme(function(rc0, "0000:00:13.0"), "nvme4");
		hca(rc0 + "/0000:00:10.0", "mlx5_1");
		// Directories without a qualifying entry.
		mkdir(rc0 + "/0000:00:11.0/infiniband/mlxa");
		// Function 11.0 yields "no HCA device found" for the network class, and 12.0 yields "no
		// NVME device found".
		mkdir(rc0 + "/0000:00:12.0/nvme");
	}
	// Replaces the whole table, header included, below the fixture root.
	void table(const std::string &rows) const
	{
		write("proc/driver/nvidia-fs/peer_distance", kHeader + rows);
	}
};

std::string row(const char *gpu, const char *peer, const char *distance, const char *cls)
{
	// The fields between distance and class carry extra spaces, so every row also checks that runs
	// of spaces and tabs separate fields.
	return std::string(gpu) + "\t" + peer + "\t0000:00:00.0\t" + distance + "\t1 \t x16  \t0\t0\t" + cls + "\n";
}

PcieDevice *gpu_at(const char *addr)
{
	return find_device(&orvex::topology().pcie_gpu_list, addr);
}

} // namespace

TEST(NvidiaFs, MissingTableFails)
{
	Machine m;
	reset_topology();
	EXPECT_FALSE(orvex::nvidia_driver_read_pcie_devices());
}

// A table that yields no usable row knows no GPU, and must not hide the
// ones sysfs shows: discovery falls back to sysfs.
TEST(NvidiaFs, TableWithoutUsableRowsIsNoTable)
{
	PeerMachine m;
	// An empty table, and a table whose only row names a GPU without GPU information.
	for (std::string rows : {std::string(), row("0000:00:04.0", "0000:00:10.0", "5", "nvme")})
	{
		m.table(rows);
		reset_topology();
		EXPECT_FALSE(orvex::nvidia_driver_read_pcie_devices()) << rows;
		EXPECT_TRUE(orvex::dlist_is_empty(&orvex::topology().pcie_gpu_list));
		EXPECT_TRUE(orvex::dlist_is_empty(&orvex::topology().pcie_nvme_list));
		EXPECT_EQ(orvex::topology().system_gpus, 0u);
	}
}

TEST(NvidiaFs, NearestGpusWinWhateverTheOrder)
{
	PeerMachine m;
	// In "12 12 5" the nearest GPU comes last, and in "5 12 12" it comes first. Both orders must
	// give the same sets.
	for (const char *order : {"12 12 5", "5 12 12"})
	{
		const char *gpus_near_last[] = {"0000:00:01.0", "0000:00:02.0", "0000:40:00.0"};
		const char *gpus_near_first[] = {"0000:40:00.0", "0000:00:01.0", "0000:00:02.0"};
		bool near_last = order[0] == '1';
		const char **gpus = near_last ? gpus_near_last : gpus_near_first;
		// "0xc" is read as hexadecimal 12, equal to "12".
		const char *dist[] = {near_last ? "12" : "5", near_last ? "12" : "0xc", near_last ? "5" : "12"};
		std::string rows;
		for (int i = 0; i < 3; i++)
			rows += row(gpus[i], "0000:00:10.0", dist[i], "nvme");
		// 0x10 and 16 are the same distance.
		rows += row("0000:00:01.0", "0000:00:11.0", "0x10", "nvme");
		rows += row("0000:00:02.0", "0000:00:11.0", "16", "nvme");
		m.table(rows);
		reset_topology();
		ASSERT_TRUE(orvex::nvidia_driver_read_pcie_devices()) << order;

		PcieDevice *g0 = gpu_at("0000:00:01.0"), *g1 = gpu_at("0000:00:02.0"), *g2 = gpu_at("0000:40:00.0");
		ASSERT_TRUE(g0 && g1 && g2);
		// GPUs found through the table are not placed in the sysfs tree, so their depth stays -1.
		EXPECT_EQ(g2->depth, -1);
		EXPECT_STREQ(g0->u.gpu.name, "A");
		EXPECT_STREQ(g0->u.gpu.uuid, "GPU-0");
		EXPECT_STREQ(g0->cpu_affinity, "00ff");
		// Three GPUs give bits 0 to 2: 7.
		EXPECT_EQ(orvex::topology().system_gpus, 7u);

		auto peers = chain_members(&orvex::topology().pcie_nvme_list);
		ASSERT_EQ(peers.size(), 2u);
		PcieDevice *n0 = peers[0], *n1 = peers[1];
		EXPECT_EQ(pci_address(n0), "0000:00:10.0");
		EXPECT_EQ(n0->distance, 5) << order;
		// The minimum distance 5 belongs only to g2, on the other NUMA node.
		EXPECT_EQ(n0->optimal_gpus, bit_of(g2)) << order;
		// The GPU nearest but on another NUMA node is no NUMA GPU.
		EXPECT_EQ(n0->numa_gpus, bit_of(g0) | bit_of(g1)) << order;
		EXPECT_STREQ(n0->u.nvme.name, "nvme0");
		EXPECT_STREQ(n0->u.nvme.model, "M0");
		EXPECT_STREQ(n0->u.nvme.firmware, "F0");
		EXPECT_EQ(n1->distance, 16);
		// The distances 0x10 and 16 tie, so both GPUs are optimal.
		EXPECT_EQ(n1->optimal_gpus, bit_of(g0) | bit_of(g1));
	}
}

TEST(NvidiaFs, MalformedRowsDiscardEverything)
{
	PeerMachine m;
	std::string good = row("0000:00:01.0", "0000:00:10.0", "5", "nvme");
	// Each row is malformed in a different way: trailing characters after a number, "0x" without
	// digits, a doubled prefix, a decimal point, and an empty distance (the tabs then merge, and a
	// field is lost). Others have a tenth field, eight fields, or no fields at all.
	const std::string bad_rows[] = {
		row("0000:00:02.0", "0000:00:10.0", "16x", "nvme"),
		row("0000:00:02.0", "0000:00:10.0", "0x", "nvme"),
		row("0000:00:02.0", "0000:00:10.0", "0x0x10", "nvme"),
		row("0000:00:02.0", "0000:00:10.0", "5.0", "nvme"),
		row("0000:00:02.0", "0000:00:10.0", "", "nvme"),
		row("0000:00:02.0", "0000:00:10.0", "5", "nvme\textra"),
		"0000:00:02.0 0000:00:10.0 x 5 a b c nvme\n",
		"\n",
	};
	for (const auto &bad : bad_rows)
	{
		// The bad row sits between two good rows. A single malformed row anywhere throws the whole
		// table away.
		m.table(good + bad + good);
		reset_topology();
		ReportCapture cap;
		EXPECT_FALSE(orvex::nvidia_driver_read_pcie_devices()) << bad;
		EXPECT_TRUE(orvex::dlist_is_empty(&orvex::topology().pcie_gpu_list));
		EXPECT_TRUE(orvex::dlist_is_empty(&orvex::topology().pcie_nvme_list));
		// The GPUs of a discarded table are no GPUs of the system.
		EXPECT_EQ(orvex::topology().system_gpus, 0u);
		// Discarding a table produces no report.
		EXPECT_TRUE(cap.reports().empty()) << cap.dump();
	}
	// Runs of spaces and tabs separate fields alike.
	m.table("0000:00:01.0 \t 0000:00:10.0  x\t 0x7  a b c d   nvme\n");
	reset_topology();
	ASSERT_TRUE(orvex::nvidia_driver_read_pcie_devices());
	// "0x7" gives 7.
	EXPECT_EQ(chain_members(&orvex::topology().pcie_nvme_list).at(0)->distance, 7);
}

TEST(NvidiaFs, RowsWithUnusableDevicesAreSkipped)
{
	PeerMachine m;
	// A UUID without a model makes this GPU unusable.
	m.gpu_information("0000:00:03.0", "GPU UUID: GPU-9\n");
	// A report that goes on with a path is compared by its prefix. Each report ends with the exact
	// text given, including its trailing newline or the lack of one.
	struct Case { std::string row; const char *report; const char *func; } cases[] = {
		{row("0000:00:01.0", "0000:00:13.0", "5", "nvme"), "two or more NVMEs found at 0000:00:13.0\n",
		 "__nvidia_driver_lookup_nvme"},
		{row("0000:00:01.0", "0000:00:11.0", "5", "network"), "no HCA device found at 0000:00:11.0",
		 "__nvidia_driver_lookup_nvme"},
		{row("0000:00:01.0", "0000:00:12.0", "5", "nvme"), "no NVME device found at 0000:00:12.0",
		 "__nvidia_driver_lookup_nvme"},
		{row("0000:00:01.0", "0000:00:10.0", "5", "block"), "unknown class of the storage ('block') from nvidia-fs",
		 "__nvidia_driver_lookup_nvme"},
		{row("0000:00:01.0", "00:10", "5", "nvme"), "PCI-ID (00:10) is not valid", "__nvidia_driver_lookup_nvme"},
		{row("zz", "0000:00:10.0", "5", "nvme"), "PCI-ID (zz) is not valid", "__nvidia_driver_lookup_gpu"},
		{row("0000:00:03.0", "0000:00:10.0", "5", "nvme"), "GPU-Name/UUID are unavailable at (0000:00:03.0)\n",
		 "__nvidia_driver_lookup_gpu"},
		{row("0000:00:04.0", "0000:00:10.0", "5", "nvme"), "unable to open '", "__nvidia_driver_lookup_gpu"},
	};
	// A usable row beside the unusable one keeps the table in use.
	const std::string usable = row("0000:00:01.0", "0000:00:11.0", "5", "nvme");
	for (const auto &c : cases)
	{
		// The usable row keeps the table in use, so the function still succeeds.
		m.table(c.row + usable);
		reset_topology();
		ReportCapture cap;
		ASSERT_TRUE(orvex::nvidia_driver_read_pcie_devices());
		auto errors = cap.at_level('E');
		ASSERT_EQ(errors.size(), 1u) << c.row << cap.dump();
		// rfind at position 0 returns 0 only when the message starts with the expected text.
		EXPECT_EQ(errors[0].message.rfind(c.report, 0), 0u) << errors[0].message;
		EXPECT_EQ(errors[0].funcname, c.func);
		EXPECT_EQ(errors[0].filename, "pcie");
		// The half of the row that was fine stays without a distance.
		for (PcieDevice *d : chain_members(&orvex::topology().pcie_nvme_list))
			EXPECT_EQ(d->distance, pci_address(d) == "0000:00:11.0" ? 5 : -1);
	}
	// A storage directory that does not exist is skipped without a report.
	m.table(row("0000:00:01.0", "0000:00:20.0", "5", "nvme") + usable);
	reset_topology();
	ReportCapture cap;
	ASSERT_TRUE(orvex::nvidia_driver_read_pcie_devices());
	EXPECT_TRUE(cap.reports().empty()) << cap.dump();
	// Both rows name the GPU at 00:01.0, so only one GPU is listed.
	EXPECT_EQ(chain_members(&orvex::topology().pcie_gpu_list).size(), 1u);
}

TEST(NvidiaFs, OneAddressCanHoldAnNvmeAndAnHca)
{
	PeerMachine m;
	// Three rows name the same address. The "network" row makes a separate HCA node. The second
	// nvme row, at distance 9, leaves the smaller distance 5 in place. Peers are listed in the
	// order they first appear.
	m.table(row("0000:00:01.0", "0000:00:10.0", "5", "nvme") + row("0000:00:02.0", "0000:00:10.0", "3", "network") +
	        row("0000:00:02.0", "0000:00:10.0", "9", "nvme"));
	reset_topology();
	ReportCapture cap;
	ASSERT_TRUE(orvex::nvidia_driver_read_pcie_devices());
	auto peers = chain_members(&orvex::topology().pcie_nvme_list);
	ASSERT_EQ(peers.size(), 2u) << cap.dump();
	EXPECT_EQ(peers[0]->pci_kind, PCIDEV_KIND__NVME);
	EXPECT_EQ(peers[0]->distance, 5);
	EXPECT_EQ(peers[1]->pci_kind, PCIDEV_KIND__HCA);
	EXPECT_STREQ(peers[1]->u.hca.name, "mlx5_1");
	EXPECT_EQ(peers[1]->distance, 3);
	// Lookups return the nodes already made.
	EXPECT_EQ(__nvidia_driver_lookup_nvme("0000:00:10.0", "nvme"), peers[0]);
	EXPECT_EQ(__nvidia_driver_lookup_nvme("0000:00:10.0", "network"), peers[1]);
	EXPECT_EQ(__nvidia_driver_lookup_gpu("0000:00:01.0"), gpu_at("0000:00:01.0"));
}
