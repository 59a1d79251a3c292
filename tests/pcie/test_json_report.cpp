// The JSON topology report, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pcie_test_util.h"

using namespace orvex_test;

namespace {

PcieDevice *add_device(char kind, uint32_t bus, uint32_t device)
{
	// HCAs go on the NVMe list with the disks; append order is the order of the report.
	PcieDevice *d = orvex::alloc_pcie_device(nullptr);
	d->pci_kind = kind;
	d->bus = bus;
	d->device = device;
	orvex::dlist_push_tail(kind == PCIDEV_KIND__GPU ? &orvex::topology().pcie_gpu_list : &orvex::topology().pcie_nvme_list, &d->chain);
	return d;
}

PcieDevice *add_gpu(int32_t dindex, uint32_t bus, const char *name, const char *uuid)
{
	PcieDevice *g = add_device(PCIDEV_KIND__GPU, bus, 0);
	g->u.gpu.dindex = dindex;
	strcpy(g->u.gpu.name, name);
	strcpy(g->u.gpu.uuid, uuid);
	// system_gpus is the mask that directory sets are cut down to in the report.
	orvex::topology().system_gpus |= GpuMask{1} << dindex;
	return g;
}

void add_dir(const char *dir, GpuMask mask)
{
	size_t len = strlen(dir);
	// One allocation holds the entry and the text of dir with its NUL; dir_len leaves the NUL out.
	auto *e = static_cast<ManualDirEntry *>(calloc(1, sizeof(ManualDirEntry) + len + 1));
	memcpy(e->dir, dir, len + 1);
	e->dir_len = len;
	e->optimal_gpus = mask;
	orvex::dlist_push_tail(&orvex::topology().vfs_dir_list, &e->chain);
}

std::string report()
{
	// Starts at 1024 bytes and doubles while the builder answers with the too-small marker: 40
	// GPUs need 1024, 2048, 4096, then 8192.
	uint64_t size = 1024;
	char *text;
	while ((text = orvex::__pcie_propaties_cstring(size)) == orvex::report_too_small())
		size *= 2;
	EXPECT_NE(text, nullptr);
	std::string out = text ? text : "";
	free(text);
	return out;
}

class JsonReport : public testing::Test
{
protected:
	// Reset before and after, so added devices and directories reach neither another test nor
	// another suite.
	void SetUp() override { reset_topology(); }
	void TearDown() override { reset_topology(); }
};

} // namespace

TEST_F(JsonReport, EmptyTopology)
{
	// With nothing in the model, no section is written.
	EXPECT_EQ(report(), "{}");
}

TEST_F(JsonReport, OneOfEachSection)
{
	add_gpu(0, 0x3b, "ModelA", "GPU-1111");
	PcieDevice *n = add_device(PCIDEV_KIND__NVME, 0x5e, 0);
	strcpy(n->u.nvme.name, "nvme0");
	strcpy(n->u.nvme.model, "ModelB");
	n->distance = 2;
	n->optimal_gpus = n->numa_gpus = 1;
	add_dir("/opt/data/", 1);
	EXPECT_EQ(report(),
	          "{ \"gpus\" : [ { \"dindex\" : \"0\", \"name\" : \"ModelA\", \"uuid\" : \"GPU-1111\", \"pcie\" : \"0000:3b:00:0\" } ], "
	          "\"disk\" : [ { \"type\" : \"nvme\", \"name\" : \"nvme0\", \"model\" : \"ModelB\", \"pcie\" : \"0000:5e:00:0\", "
	          "\"distance\" : \"2\", \"optimal_gpus\" : \"1\", \"numa_gpus\" : \"1\" } ], "
	          "\"vfs\" : [ { \"dir\" : \"/opt/data/\", \"optimal_gpus\" : \"1\" } ]}");
}

TEST_F(JsonReport, ListsAndOptionalFields)
{
	PcieDevice *n = add_device(PCIDEV_KIND__NVME, 1, 0);
	strcpy(n->u.nvme.name, "nvme3");
	strcpy(n->u.nvme.serial, "S3");
	strcpy(n->u.nvme.firmware, "F3");
	PcieDevice *h = add_device(PCIDEV_KIND__HCA, 2, 1);
	strcpy(h->u.hca.name, "mlx5_0");
	strcpy(h->u.hca.node_guid, "guid");
	h->optimal_gpus = GpuMask{1} << 63;
	PcieDevice *bare = add_device(PCIDEV_KIND__NVME, 3, 0x1f);
	bare->function = 7;
	strcpy(bare->u.nvme.name, "nvme4");
	// Fields left empty (model, serial, node_guid) are omitted. An unset distance reads -1, and
	// bit 63 prints as a signed value. The HCA appears in "disk" with type "hca".
	EXPECT_EQ(report(),
	          "{ \"disk\" : ["
	          " { \"type\" : \"nvme\", \"name\" : \"nvme3\", \"serial\" : \"S3\", \"firmware\" : \"F3\", \"pcie\" : \"0000:01:00:0\", "
	          "\"distance\" : \"-1\", \"optimal_gpus\" : \"0\", \"numa_gpus\" : \"0\" },"
	          " { \"type\" : \"hca\", \"name\" : \"mlx5_0\", \"node_guid\" : \"guid\", \"pcie\" : \"0000:02:01:0\", "
	          "\"distance\" : \"-1\", \"optimal_gpus\" : \"-9223372036854775808\", \"numa_gpus\" : \"0\" },"
	          " { \"type\" : \"nvme\", \"name\" : \"nvme4\", \"pcie\" : \"0000:03:1f:7\", "
	          "\"distance\" : \"-1\", \"optimal_gpus\" : \"0\", \"numa_gpus\" : \"0\" } ]}");
}

TEST_F(JsonReport, DirectoriesShowOnlyExistingGpus)
{
	add_gpu(0, 1, "A", "U0");
	add_gpu(1, 2, "B", "U1");
	// With GPUs 0 and 1 only, 1 << 5 masks to 0 and 0x23 masks to 0x3.
	add_dir("/data/", GpuMask{1} << 5);
	add_dir("/hot/", 0x23);
	std::string text = report();
	EXPECT_EQ(text.find("\"vfs\" : [ { \"dir\" : \"/data/\", \"optimal_gpus\" : \"0\" }, { \"dir\" : \"/hot/\", \"optimal_gpus\" : \"3\" } ]}"),
	          text.size() - strlen("\"vfs\" : [ { \"dir\" : \"/data/\", \"optimal_gpus\" : \"0\" }, { \"dir\" : \"/hot/\", \"optimal_gpus\" : \"3\" } ]}"));
	reset_topology();
	add_dir("/data/", 1);
	// After the reset there are no GPUs at all, so the set 1 masks to 0.
	EXPECT_EQ(report(), "{ \"vfs\" : [ { \"dir\" : \"/data/\", \"optimal_gpus\" : \"0\" } ]}");
}

TEST_F(JsonReport, TooSmallBuffers)
{
	EXPECT_EQ(orvex::__pcie_propaties_cstring(0), orvex::report_too_small());
	EXPECT_EQ(orvex::__pcie_propaties_cstring(1), orvex::report_too_small());
	// The size counts the terminating NUL: "{}" needs 3, and 2 is too small.
	char *empty = orvex::__pcie_propaties_cstring(3);
	ASSERT_NE(empty, orvex::report_too_small());
	EXPECT_STREQ(empty, "{}");
	free(empty);
	EXPECT_EQ(orvex::__pcie_propaties_cstring(2), orvex::report_too_small());

	add_gpu(0, 1, "A", "U0");
	add_dir("/data/with\"quote/", 1);
	std::string text = report();
	// The length of the text alone is too small; one more byte fits exactly.
	EXPECT_EQ(orvex::__pcie_propaties_cstring(text.size()), orvex::report_too_small());
	char *exact = orvex::__pcie_propaties_cstring(text.size() + 1);
	ASSERT_NE(exact, orvex::report_too_small());
	EXPECT_EQ(text, exact);
	free(exact);
}

TEST_F(JsonReport, TextsAreEscaped)
{
	add_gpu(0, 1, "Model \"X\" \\ 1", "GPU-\x01\n");
	add_dir("/data/a\tb/", 1);
	EXPECT_EQ(report(),
	          "{ \"gpus\" : [ { \"dindex\" : \"0\", \"name\" : \"Model \\\"X\\\" \\\\ 1\", \"uuid\" : \"GPU-\\u0001\\u000a\", "
	          "\"pcie\" : \"0000:01:00:0\" } ], \"vfs\" : [ { \"dir\" : \"/data/a\\u0009b/\", \"optimal_gpus\" : \"1\" } ]}");
}

TEST_F(JsonReport, LongReportsGrowTheBuffer)
{
	// 40 such GPUs make a report longer than 4096 bytes, so report() has to double the buffer.
	for (int i = 0; i < 40; i++)
		add_gpu(i, i, "A fairly long GPU model name for the report", "GPU-00000000-1111-2222-3333-444444444444");
	std::string text = report();
	EXPECT_GT(text.size(), 4096u);
	EXPECT_EQ(text.substr(text.size() - 4), "} ]}");
}
