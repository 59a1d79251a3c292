// The PCIe forest from sysfs: which nodes stay, how devices are recognised,
// distances, GPU sets and GPU indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "machine_fixture.h"
#include "pcie_test_util.h"

using namespace orvex_test;

TEST(SysfsDiscovery, KeepsOnlyDevicesAndThePathsToThem)
{
	Machine m;
	std::string rc0 = m.root_complex(0, 0, "00ff\n");
	std::string bridge = m.function(rc0, "0000:00:01.0");
	m.gpu(bridge, "0000:01:00.0", "ModelA", "GPU-aaaa");
	// A port-service entry looks like a device but is not one.
	m.nvme(m.function(bridge, "0000:00:01.0:pcie004"), "nvme9");
	m.write(rc0 + "/uevent", "DRIVER=pcieport\n");
	// A bridge with an unrecognised device below: neither stays.
	m.function(m.function(rc0, "0000:00:02.0"), "0000:02:00.0");
	// Listed by the NVIDIA driver and holding an nvme directory: a GPU.
	m.gpu(rc0, "0000:00:03.0", "ModelB", "GPU-bbbb");
	m.nvme(rc0 + "/0000:00:03.0", "nvme7");
	// A UUID without a model is no GPU; "nvme" alone names a controller.
	m.function(rc0, "0000:00:04.0");
	m.gpu_information("0000:00:04.0", "GPU UUID: GPU-cccc\n");
	m.nvme(rc0 + "/0000:00:04.0", "nvme", "ModelN", "SN1", "FW1");
	// A subsystem entry alone is no controller.
	m.mkdir(m.function(rc0, "0000:00:05.0") + "/nvme/nvme-subsys0");
	m.hca(m.function(rc0, "0000:00:06.0"), "mlx5_0", "MT4123", "0c42:a103:00de:4d2e");
	// A root complex with nothing below it leaves no node.
	m.function(m.root_complex(0, 0x80, "ff00\n"), "0000:80:01.0");

	build_from_sysfs();

	auto roots = sibling_members(&orvex::topology().pcie_root_list);
	ASSERT_EQ(roots.size(), 1u);
	PcieDevice *rc = roots[0];
	EXPECT_EQ(rc->depth, 0);
	EXPECT_EQ(rc->pci_kind, PCIDEV_KIND__UNKNOWN);
	EXPECT_STREQ(rc->cpu_affinity, "00ff");

	std::vector<std::string> children;
	for (PcieDevice *c : sibling_members(&rc->children))
	{
		children.push_back(pci_address(c));
		EXPECT_EQ(c->depth, 1);
		EXPECT_EQ(c->parent, rc);
		EXPECT_STREQ(c->cpu_affinity, "00ff");
	}
	std::sort(children.begin(), children.end());
	EXPECT_EQ(children, (std::vector<std::string>{"0000:00:01.0", "0000:00:03.0", "0000:00:04.0", "0000:00:06.0"}));

	PcieDevice *gpu_a = find_device(&orvex::topology().pcie_gpu_list, "0000:01:00.0");
	ASSERT_NE(gpu_a, nullptr);
	EXPECT_EQ(gpu_a->depth, 2);
	EXPECT_EQ(gpu_a->parent->pci_kind, PCIDEV_KIND__UNKNOWN);
	EXPECT_STREQ(gpu_a->u.gpu.name, "ModelA");
	EXPECT_STREQ(gpu_a->u.gpu.uuid, "GPU-aaaa");
	EXPECT_EQ(sibling_members(&gpu_a->parent->children).size(), 1u);

	PcieDevice *gpu_b = find_device(&orvex::topology().pcie_gpu_list, "0000:00:03.0", PCIDEV_KIND__GPU);
	ASSERT_NE(gpu_b, nullptr);
	EXPECT_EQ(chain_members(&orvex::topology().pcie_gpu_list).size(), 2u);
	EXPECT_EQ(orvex::topology().system_gpus, bit_of(gpu_a) | bit_of(gpu_b));
	EXPECT_EQ(orvex::topology().system_gpus, 3u);

	auto storage = chain_members(&orvex::topology().pcie_nvme_list);
	ASSERT_EQ(storage.size(), 2u);
	PcieDevice *nvme = find_device(&orvex::topology().pcie_nvme_list, "0000:00:04.0", PCIDEV_KIND__NVME);
	ASSERT_NE(nvme, nullptr);
	EXPECT_STREQ(nvme->u.nvme.name, "nvme");
	EXPECT_STREQ(nvme->u.nvme.model, "ModelN");
	EXPECT_STREQ(nvme->u.nvme.serial, "SN1");
	EXPECT_STREQ(nvme->u.nvme.firmware, "FW1");
	PcieDevice *hca = find_device(&orvex::topology().pcie_nvme_list, "0000:00:06.0", PCIDEV_KIND__HCA);
	ASSERT_NE(hca, nullptr);
	EXPECT_STREQ(hca->u.hca.name, "mlx5_0");
	EXPECT_STREQ(hca->u.hca.hca_type, "MT4123");
	EXPECT_STREQ(hca->u.hca.node_guid, "0c42:a103:00de:4d2e");
}

TEST(SysfsDiscovery, UnreadableAttributesLeaveFieldsEmpty)
{
	Machine m;
	std::string rc = m.root_complex(0, 0, nullptr);
	m.nvme(m.function(rc, "0000:00:01.0"), "nvme0");
	m.hca(m.function(rc, "0000:00:02.0"), "mlx4_1");

	build_from_sysfs();
	PcieDevice *nvme = find_device(&orvex::topology().pcie_nvme_list, "0000:00:01.0");
	PcieDevice *hca = find_device(&orvex::topology().pcie_nvme_list, "0000:00:02.0");
	ASSERT_TRUE(nvme && hca);
	EXPECT_STREQ(nvme->u.nvme.model, "");
	EXPECT_STREQ(hca->u.hca.hca_type, "");
	EXPECT_EQ(nvme->cpu_affinity, nullptr);
	EXPECT_EQ(nvme->distance, -1);
	EXPECT_EQ(nvme->optimal_gpus, 0u);
}

// A node keeps its name cut to the field, but its attributes are read below
// the whole entry name: the cut one would name another entry.
TEST(SysfsDiscovery, LongEntryNamesReadTheirOwnAttributes)
{
	Machine m;
	std::string rc = m.root_complex(0, 0, nullptr);
	const std::string nvme_name = "nvme" + std::string(60, '7');
	const std::string hca_name = "mlx5_" + std::string(58, 'n');
	m.nvme(m.function(rc, "0000:00:01.0"), nvme_name, "ModelN", "SN1", "FW1");
	m.hca(m.function(rc, "0000:00:02.0"), hca_name, "MT4123", "0c42:a103:00de:4d2e");

	build_from_sysfs();
	PcieDevice *nvme = find_device(&orvex::topology().pcie_nvme_list, "0000:00:01.0", PCIDEV_KIND__NVME);
	PcieDevice *hca = find_device(&orvex::topology().pcie_nvme_list, "0000:00:02.0", PCIDEV_KIND__HCA);
	ASSERT_TRUE(nvme && hca);
	EXPECT_EQ(std::string(nvme->u.nvme.name), nvme_name.substr(0, sizeof(nvme->u.nvme.name) - 1));
	EXPECT_STREQ(nvme->u.nvme.model, "ModelN");
	EXPECT_STREQ(nvme->u.nvme.serial, "SN1");
	EXPECT_STREQ(nvme->u.nvme.firmware, "FW1");
	EXPECT_EQ(std::string(hca->u.hca.name), hca_name.substr(0, sizeof(hca->u.hca.name) - 1));
	EXPECT_STREQ(hca->u.hca.hca_type, "MT4123");
	EXPECT_STREQ(hca->u.hca.node_guid, "0c42:a103:00de:4d2e");
}

TEST(SysfsDiscovery, DistancesAndGpuSets)
{
	Machine m;
	// Bridge with a GPU and an NVMe below it; one more NVMe straight below.
	std::string rc0 = m.root_complex(0, 0, "00ff  \n");
	std::string bridge = m.function(rc0, "0000:00:01.0");
	m.gpu(bridge, "0000:01:00.0", "A", "GPU-a");
	m.nvme(m.function(bridge, "0000:01:00.1"), "nvme0");
	m.nvme(m.function(rc0, "0000:00:02.0"), "nvme1");
	// The same affinity text once trimmed.
	m.gpu(m.root_complex(0, 0x40, "00ff"), "0000:40:00.0", "B", "GPU-b");
	// Another NUMA node, and a root complex without cpuaffinity.
	m.nvme(m.function(m.root_complex(0, 0x80, "ff00\n"), "0000:80:00.0"), "nvme2");
	m.gpu(m.root_complex(0, 0xc0, nullptr), "0000:c0:00.0", "C", "GPU-c");
	// Two empty affinity texts are equal.
	m.gpu(m.root_complex(1, 0, ""), "0001:00:00.0", "D", "GPU-d");
	m.nvme(m.function(m.root_complex(1, 0x10, "\n"), "0001:10:00.0"), "nvme3");

	build_from_sysfs();
	auto gpu = [](const char *addr) { return find_device(&orvex::topology().pcie_gpu_list, addr); };
	auto nvme = [](const char *addr) { return find_device(&orvex::topology().pcie_nvme_list, addr); };
	PcieDevice *a = gpu("0000:01:00.0"), *b = gpu("0000:40:00.0"), *c = gpu("0000:c0:00.0"),
	           *d = gpu("0001:00:00.0");
	PcieDevice *n0 = nvme("0000:01:00.1"), *n1 = nvme("0000:00:02.0"), *n2 = nvme("0000:80:00.0"),
	           *n3 = nvme("0001:10:00.0");
	ASSERT_TRUE(a && b && c && d && n0 && n1 && n2 && n3);

	struct Case { PcieDevice *g, *n; int32_t distance; } cases[] = {
		{a, n0, 3},   // siblings below one bridge
		{a, n1, 4},   // common ancestor is the root complex
		{b, n1, 7},   // two root complexes of one CPU affinity
		{b, n0, 8},
		{b, n2, 101}, // different affinities
		{c, n2, 101}, // affinity unknown
		{d, n2, 101},
		{a, n2, 102},
		{d, n3, 7},   // empty affinity texts
	};
	for (const auto &cs : cases)
		EXPECT_EQ(orvex::sysfs_calculate_distance_root(cs.g, cs.n), cs.distance)
			<< pci_address(cs.g) << " - " << pci_address(cs.n);

	EXPECT_EQ(n0->distance, 3);
	EXPECT_EQ(n0->optimal_gpus, bit_of(a));
	EXPECT_EQ(n0->numa_gpus, bit_of(a) | bit_of(b));
	EXPECT_EQ(n1->distance, 4);
	EXPECT_EQ(n1->optimal_gpus, bit_of(a));
	// A tie collects every GPU at the minimum distance.
	EXPECT_EQ(n2->distance, 101);
	EXPECT_EQ(n2->optimal_gpus, bit_of(b) | bit_of(c) | bit_of(d));
	EXPECT_EQ(n2->numa_gpus, 0u);
	EXPECT_EQ(n3->distance, 7);
	EXPECT_EQ(n3->optimal_gpus, bit_of(d));
	EXPECT_EQ(n3->numa_gpus, bit_of(d));
	EXPECT_EQ(c->cpu_affinity, nullptr);
}

TEST(SysfsDiscovery, NoGpuLeavesEmptySets)
{
	Machine m;
	m.nvme(m.function(m.root_complex(0, 0, "1\n"), "0000:00:01.0"), "nvme0");
	build_from_sysfs();
	PcieDevice *n = find_device(&orvex::topology().pcie_nvme_list, "0000:00:01.0");
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->distance, -1);
	EXPECT_EQ(n->optimal_gpus | n->numa_gpus | orvex::topology().system_gpus, 0u);
}

TEST(SysfsDiscovery, GpuIndicesFollowTheUuidAcrossBuildsAndDiscoveries)
{
	Machine m;
	std::string rc = m.root_complex(0, 0, "1\n");
	m.gpu(rc, "0000:00:01.0", "A", "GPU-first");
	build_from_sysfs();
	EXPECT_EQ(find_device(&orvex::topology().pcie_gpu_list, "0000:00:01.0")->u.gpu.dindex, 0);

	// The GPU moved to another slot and a new one appeared before it.
	m.gpu(rc, "0000:00:02.0", "A", "GPU-first");
	m.gpu_information("0000:00:01.0", "Model: B\nGPU UUID: GPU-second\n");
	build_from_sysfs();
	EXPECT_EQ(find_device(&orvex::topology().pcie_gpu_list, "0000:00:02.0")->u.gpu.dindex, 0);
	EXPECT_EQ(find_device(&orvex::topology().pcie_gpu_list, "0000:00:01.0")->u.gpu.dindex, 1);

	// The nvidia-fs lookups hand out the same indices.
	reset_topology();
	m.gpu_information("0000:00:03.0", "Model: C\nGPU UUID: GPU-third\n");
	PcieDevice *third = __nvidia_driver_lookup_gpu("0000:00:03.0");
	PcieDevice *second = __nvidia_driver_lookup_gpu("0000:00:01.0");
	ASSERT_TRUE(third && second);
	EXPECT_EQ(third->u.gpu.dindex, 2);
	EXPECT_EQ(second->u.gpu.dindex, 1);
	EXPECT_EQ(second->depth, -1);
	EXPECT_EQ(orvex::topology().system_gpus, 6u);
}

TEST(SysfsDiscovery, GpusBeyondSixtyThreeStayOutOfEverySet)
{
	Machine m;
	std::string rc = m.root_complex(0, 0, "1\n");
	for (int i = 0; i < 66; i++)
	{
		char addr[32], uuid[32];
		snprintf(addr, sizeof(addr), "0000:%02x:00.0", i + 1);
		snprintf(uuid, sizeof(uuid), "GPU-%03d", i);
		m.gpu_information(addr, std::string("Model: M\nGPU UUID: ") + uuid + "\n");
		ASSERT_NE(__nvidia_driver_lookup_gpu(addr), nullptr);
	}
	// Found directly below the root complex, the 64th to 66th GPUs would be
	// nearest; they must neither take a bit nor decide the distance.  Bit 63
	// stays free so that no GPU set reads as the error value -1.
	m.gpu(rc, "0000:00:05.0", "M", "GPU-063");
	m.gpu(rc, "0000:00:01.0", "M", "GPU-064");
	m.gpu(rc, "0000:00:02.0", "M", "GPU-065");
	m.gpu(m.function(rc, "0000:00:03.0"), "0000:03:00.0", "M", "GPU-000");
	m.nvme(m.function(rc, "0000:00:04.0"), "nvme0");
	ReportCapture cap;
	build_from_sysfs();
	EXPECT_EQ(cap.at_level('N').size(), 3u) << cap.dump();
	EXPECT_TRUE(cap.contains('N', "GPU63 [GPU-063]")) << cap.dump();
	EXPECT_TRUE(cap.contains('N', "GPU64 [GPU-064]")) << cap.dump();
	EXPECT_EQ(orvex::topology().system_gpus, 1u);
	PcieDevice *n = find_device(&orvex::topology().pcie_nvme_list, "0000:00:04.0");
	EXPECT_EQ(n->distance, 4);
	EXPECT_EQ(n->optimal_gpus, 1u);
	EXPECT_EQ(n->numa_gpus, 1u);
}

TEST(SysfsReadLine, TrimsToTheFirstLine)
{
	TempDir dir;
	struct Case { const char *content; const char *expect; } cases[] = {
		{"  00ff,ffff  \n", "00ff,ffff"},
		{"", ""},
		{"\n", ""},
		{"first\nsecond\n", "first"},
		{" \t x y \t", "x y"},
	};
	for (const auto &c : cases)
	{
		std::string p = dir.write_file("attr", c.content);
		const char *text = orvex::sysfs_read_line(p.c_str());
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.expect);
	}
	EXPECT_EQ(orvex::sysfs_read_line((dir.path() + "/missing").c_str()), nullptr);
	// Only 4095 bytes are read.
	std::string p = dir.write_file("long", std::string(5000, 'x'));
	EXPECT_EQ(strlen(orvex::sysfs_read_line(p.c_str())), 4095u);
}

TEST(SysfsReadLine, EachThreadHasItsOwnBuffer)
{
	TempDir dir;
	std::string a = dir.write_file("a", "first\n"), b = dir.write_file("b", "second\n");
	auto reader = [](std::string path, std::string expect, int *mismatches) {
		for (int i = 0; i < 2000; i++)
		{
			const char *text = orvex::sysfs_read_line(path.c_str());
			if (!text || expect != text)
				(*mismatches)++;
		}
	};
	int mismatches_a = 0, mismatches_b = 0;
	std::thread ta(reader, a, "first", &mismatches_a), tb(reader, b, "second", &mismatches_b);
	ta.join();
	tb.join();
	EXPECT_EQ(mismatches_a + mismatches_b, 0);
}
