// Layouts that real machines have and our sample machines did not: 32-bit PCI
// domains, root buses below Hyper-V's VMBus, NVMe controllers of kernels
// without an address file, corrupt deep trees, and texts that need cutting.
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "machine_fixture.h"
#include "pcie_test_util.h"

using namespace orvex_test;

namespace {

// A root bus as Hyper-V's vPCI shows it: below the VMBus device, listed in
// /sys/class/pci_bus (class_link) and /sys/bus/pci/devices (bus_link).
std::string vpci_root(const Machine &m, const std::string &guid, unsigned domain, const char *affinity,
                      bool class_link, bool bus_link, const std::string &function)
{
	char name[32], bus[16];
	snprintf(name, sizeof(name), "pci%04x:00", domain);
	snprintf(bus, sizeof(bus), "%04x:00", domain);
	std::string dir = "sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0004:00/VMBUS:00/" + guid + "/" + name;
	std::string busdir = dir + "/pci_bus/" + bus;
	m.write(busdir + "/cpuaffinity", affinity);
	m.link(busdir + "/device", std::string("../../../") + name);
	if (class_link)
		m.link(std::string("sys/class/pci_bus/") + bus, relative_link("sys/class/pci_bus", busdir));
	m.function(dir, function);
	if (bus_link)
		m.link("sys/bus/pci/devices/" + function, relative_link("sys/bus/pci/devices", dir + "/" + function));
	return dir;
}

std::string json_report()
{
	return take_text(orvex::__pcie_propaties_cstring(1 << 16));
}

} // namespace

// Intel VMD (and large systems) put root buses in domains above ffff; the
// kernel writes them as they are ("pci10000:00", "10000:00:04.0").
TEST(RealLayouts, RootComplexesOfThirtyTwoBitDomains)
{
	Machine m;
	std::string vmd = m.root_complex(0x10000, 0, "ff00\n");
	std::string port = m.function(vmd, "10000:00:02.0");
	m.gpu(port, "10000:01:00.0", "G", "GPU-vmd");
	m.nvme(m.function(port, "10000:01:00.1"), "nvme0");
	m.hca(m.function(vmd, "10000:00:04.0"), "mlx5_0");
	build_from_sysfs();

	auto roots = sibling_members(&orvex::topology().pcie_root_list);
	ASSERT_EQ(roots.size(), 1u);
	EXPECT_EQ(roots[0]->domain, 0x10000u);
	EXPECT_STREQ(roots[0]->cpu_affinity, "ff00");
	PcieDevice *nvme = find_device(&orvex::topology().pcie_nvme_list, "10000:01:00.1", PCIDEV_KIND__NVME);
	PcieDevice *hca = find_device(&orvex::topology().pcie_nvme_list, "10000:00:04.0", PCIDEV_KIND__HCA);
	ASSERT_TRUE(nvme && hca);
	EXPECT_EQ(nvme->distance, 3);
	EXPECT_EQ(hca->distance, 4);
	EXPECT_EQ(nvme->optimal_gpus, orvex::topology().system_gpus);
	std::string json = json_report();
	EXPECT_NE(json.find("\"pcie\" : \"10000:00:04:0\", \"distance\" : \"4\""), std::string::npos) << json;

	// Names that only look like root buses are none.
	for (const char *odd : {"pci100000000:00", "pci:00", "pci0000:000", "pci0000:0g", "pci0000"})
		m.mkdir(std::string("sys/devices/") + odd + "/0000:00:01.0/nvme/nvme9");
	build_from_sysfs();
	EXPECT_EQ(sibling_members(&orvex::topology().pcie_root_list).size(), 1u);
}

// Azure's (Hyper-V's) vPCI root buses are not directly under /sys/devices;
// the class and bus listings lead to them, whichever of the two a tree has.
TEST(RealLayouts, RootBusesBelowTheVmbus)
{
	Machine m;
	std::string local = m.root_complex(0, 0, "0f\n");
	m.gpu(local, "0000:00:05.0", "G0", "GPU-local");
	std::string a = vpci_root(m, "00000000-0001", 0x7870, "0f\n", true, true, "7870:00:00.0");
	m.nvme(a + "/7870:00:00.0", "nvme0");
	std::string b = vpci_root(m, "00000000-0002", 0x0c05, "f0\n", false, true, "0c05:00:00.0");
	m.gpu(b, "0c05:00:00.0", "G1", "GPU-vpci");
	std::string c = vpci_root(m, "00000000-0003", 0x1d3a, "f0\n", true, false, "1d3a:00:00.0");
	m.hca(c + "/1d3a:00:00.0", "mlx5_0");
	// A link that leads out of the machine is not followed.
	m.link("sys/class/pci_bus/9999:00", "/sys/devices/pci9999:00/pci_bus/9999:00");
	build_from_sysfs();

	auto roots = sibling_members(&orvex::topology().pcie_root_list);
	ASSERT_EQ(roots.size(), 4u);
	EXPECT_EQ(roots[0]->domain, 0u);
	PcieDevice *nvme = find_device(&orvex::topology().pcie_nvme_list, "7870:00:00.0", PCIDEV_KIND__NVME);
	PcieDevice *hca = find_device(&orvex::topology().pcie_nvme_list, "1d3a:00:00.0", PCIDEV_KIND__HCA);
	PcieDevice *gpu = find_device(&orvex::topology().pcie_gpu_list, "0c05:00:00.0");
	PcieDevice *gpu_local = find_device(&orvex::topology().pcie_gpu_list, "0000:00:05.0");
	ASSERT_TRUE(nvme && hca && gpu && gpu_local);
	EXPECT_EQ(nvme->distance, 7);
	EXPECT_EQ(nvme->optimal_gpus, bit_of(gpu_local));
	EXPECT_EQ(hca->optimal_gpus, bit_of(gpu));
	EXPECT_EQ(hca->numa_gpus, bit_of(gpu));
	EXPECT_EQ(chain_members(&orvex::topology().pcie_gpu_list).size(), 2u);
}

// Before kernels wrote /sys/class/nvme/nvmeN/address, the controller's
// device link was the only name of its PCI function.
TEST(RealLayouts, ControllersWithoutAnAddressFileUseTheirDeviceLink)
{
	Machine m;
	std::string rc = m.root_complex(0, 0, "1\n");
	m.gpu(rc, "0000:00:01.0", "G", "GPU-old-kernel");
	std::string ctrl = m.nvme(m.function(rc, "0000:00:02.0"), "nvme0");
	std::filesystem::remove(m.root() + "/" + ctrl + "/address");
	m.link(ctrl + "/device", "../../../0000:00:02.0");
	m.block(ctrl + "/nvme0n1", 259, 0, "../../nvme0");
	m.partition(ctrl + "/nvme0n1", "nvme0n1p1", 259, 1);
	// A device link that names no PCI function still tells nothing.
	std::string odd = m.nvme(m.function(rc, "0000:00:03.0"), "nvme1");
	std::filesystem::remove(m.root() + "/" + odd + "/address");
	m.link(odd + "/device", "../../../platform-thing");
	m.block(odd + "/nvme1n1", 259, 2, "../../nvme1");
	build_from_sysfs();

	ReportCapture cap(2);
	BlkdevInfo *part = orvex::sysfs_lookup_optimal_gpus(259, 1);
	ASSERT_NE(part, nullptr);
	EXPECT_EQ(part->optimal_gpus, orvex::topology().system_gpus) << cap.dump();
	EXPECT_NE(orvex::topology().system_gpus, 0u);
	EXPECT_TRUE(cap.contains('I', "nvme-device [nvme0n1] (0000:00:02.0) optimal_gpus=")) << cap.dump();
	BlkdevInfo *other = orvex::sysfs_lookup_optimal_gpus(259, 2);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(other->optimal_gpus, 0u);
	EXPECT_TRUE(cap.contains('D', "unable to fetch PCI-E device address of 'nvme1n1' [platform-thing]")) << cap.dump();
}

// A corrupt tree 500 levels deep must not run a thread with a 2 MiB stack
// (a host's worker) out of stack.
TEST(RealLayouts, DeepTreesFitASmallStack)
{
	Machine m;
	std::string dir = m.root_complex(0, 0, "1\n");
	constexpr int kLevels = 500;
	for (int i = 1; i < kLevels; i++)
		dir += "/0:0:0.0";
	ASSERT_LT(m.root().size() + dir.size() + 16, size_t(PATH_MAX));
	m.gpu(dir, "0:1:0.0", "G", "GPU-deep");
	m.gpu_information("0000:01:00.0", "Model: G\nGPU UUID: GPU-deep\n");

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 2 << 20);
	pthread_t thread;
	ASSERT_EQ(pthread_create(&thread, &attr, [](void *) -> void * {
		build_from_sysfs();
		return nullptr;
	}, nullptr), 0);
	pthread_join(thread, nullptr);
	pthread_attr_destroy(&attr);

	auto gpus = chain_members(&orvex::topology().pcie_gpu_list);
	ASSERT_EQ(gpus.size(), 1u);
	EXPECT_EQ(gpus[0]->depth, kLevels);
}

// Texts cut to their field's size stay whole characters, and what a machine
// writes that is no UTF-8 does not make the report invalid.
TEST(RealLayouts, CutTextsStayValidUtf8)
{
	struct Case { std::string src; size_t size; std::string kept; } cases[] = {
		{"ab\xc3\xa9", 4, "ab"},              // é would be split
		{"ab\xc3\xa9", 5, "ab\xc3\xa9"},
		{"a\xe2\x82\xac", 3, "a"},            // €
		{"a\xe2\x82\xac", 4, "a"},
		{"a\xf0\x9f\x92\xbe", 5, "a"},        // 4-byte character
		{"abc", 3, "ab"},
	};
	for (const auto &c : cases)
	{
		char buf[16];
		orvex::copy_text(buf, c.size, c.src.c_str());
		EXPECT_EQ(std::string(buf), c.kept) << c.src << " " << c.size;
	}

	Machine m;
	std::string rc = m.root_complex(0, 0, "1\n");
	std::string model(78, 'x');
	model += "\xc3\xa9"; // the character straddles the 79-byte cut
	m.gpu(rc, "0000:00:01.0", model, "GPU-utf8");
	m.nvme(m.function(rc, "0000:00:02.0"), "nvme0", "Caf\xc3\xa9 \xff\xfe SSD", "\xed\xa0\x80", "\xe2\x82");
	build_from_sysfs();
	std::string json = json_report();
	EXPECT_NE(json.find("\"name\" : \"" + std::string(78, 'x') + "\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"model\" : \"Caf\xc3\xa9 \\ufffd\\ufffd SSD\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"serial\" : \"\\ufffd\\ufffd\\ufffd\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"firmware\" : \"\\ufffd\\ufffd\""), std::string::npos) << json;
}
