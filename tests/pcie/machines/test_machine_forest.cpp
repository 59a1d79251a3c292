// The PCIe forest that sysfs discovery builds from each sample machine,
// drawn as text and compared with tests/pcie/machines/golden/<machine>.forest:
// which root complexes and bridges stay (only those above a device that
// matters), at which depth, in which order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "machine_support.h"
#include "orvex_extra.h"
#include "pcie/topology.h"
#include "test_support.h"

using namespace orvex_machines;

namespace {

std::string node_text(const PcieDevice *d)
{
	char buf[160];
	if (d->depth == 0) {
		snprintf(buf, sizeof(buf), "pci%04x:%02x", d->domain, d->bus);
		return buf;
	}
	snprintf(buf, sizeof(buf), "%04x:%02x:%02x.%d %c", d->domain, d->bus, d->device, d->function,
		 d->pci_kind);
	std::string text = buf;
	if (d->pci_kind == PCIDEV_KIND__GPU)
		text += " gpu" + std::to_string(d->u.gpu.dindex);
	else if (d->pci_kind != PCIDEV_KIND__UNKNOWN)
		text += std::string(" ") + d->u.nvme.name;
	return text;
}

// One line per node, indented by depth; a line starting with "!" breaks a
// rule of the forest.
void draw(PcieDevice *d, int expected_depth, std::string &out)
{
	out += std::string(2 * static_cast<size_t>(d->depth), ' ') + node_text(d) + "\n";
	if (d->depth != expected_depth)
		out += "! depth " + std::to_string(d->depth) + "\n";
	bool leaf = orvex::dlist_is_empty(&d->children);
	if (leaf && d->pci_kind == PCIDEV_KIND__UNKNOWN)
		out += "! bridge without a device below\n";
	ORVEX_DLIST_FOREACH(it, next, &d->children)
	{
		PcieDevice *child = orvex::device_of_siblings(it);
		if (child->parent != d)
			out += "! wrong parent\n";
		draw(child, expected_depth + 1, out);
	}
}

std::string forest_text()
{
	std::string out;
	ORVEX_DLIST_FOREACH(it, next, &orvex::topology().pcie_root_list)
	draw(orvex::device_of_siblings(it), 0, out);
	return out;
}

class MachineForest : public testing::TestWithParam<const char *>
{
};

TEST_P(MachineForest, KeepsOnlyThePathsToDevicesThatMatter)
{
	std::string machine = GetParam();
	std::string forest = in_child([&] {
		std::string report = build_report(built_sample(machine));
		if (report.rfind("{", 0) != 0)
			return report;
		return forest_text();
	});
	EXPECT_EQ(forest.find('!'), std::string::npos) << forest;
	std::string file = machine + ".forest";
	if (updating_goldens()) {
		write_golden(file, forest);
		return;
	}
	EXPECT_EQ(read_golden(file), forest) << "forest of " << machine << " differs from "
					     << golden_path(file);
}

INSTANTIATE_TEST_SUITE_P(Samples, MachineForest, testing::ValuesIn(machines_with_forests()),
			 [](const auto &info) { return test_name_of(info.param); });

// What is left of the model after a reset: nothing, or the parts that stay.
std::string leftovers()
{
	orvex::TopologyModel &model = orvex::topology();
	std::string out;
	auto note = [&out](bool left, const char *what) {
		if (left)
			out += std::string(what) + " ";
	};
	note(!orvex::dlist_is_empty(&model.pcie_root_list), "roots");
	note(!orvex::dlist_is_empty(&model.pcie_gpu_list), "gpus");
	note(!orvex::dlist_is_empty(&model.pcie_nvme_list), "storage");
	note(!orvex::dlist_is_empty(&model.vfs_dir_list), "directories");
	for (orvex::DListNode &bucket : model.blkdev_cache)
		note(!orvex::dlist_is_empty(&bucket), "block-device");
	note(model.system_gpus != 0, "system_gpus");
	note(model.topology_ready.load(), "ready");
	note(model.topology_out_of_memory, "out-of-memory");
	note(model.gpu_index_registry.count() != 0, "gpu-numbers");
	note(model.blkdev_nesting != 0, "nesting");
	note(model.os_page_size != sysconf(_SC_PAGESIZE), "page-size");
	return out;
}

// A process whose model was reset builds any machine as a fresh process
// does: the forest, the report, the GPU numbers and the block-device
// answers of the machine built before are gone.  The samples give one
// device number (the test file's) to devices with different GPU sets, and
// number their GPUs from 0 with different UUIDs.
TEST(MachineModel, ResetStartsOverAsAFreshProcess)
{
	orvex_test::TempDir tmp;
	std::string file = tmp.write_file("table.dat", "rows");
	const std::pair<const char *, const char *> machines[] = {
		{"dual-socket-8gpu", "nvme5n1p1"}, {"cloud-vm", "nvme4n1"}, {"no-gpu", "md0"},
		{"dual-socket-8gpu-nvfs", "md0"}};
	std::vector<std::string> roots;
	for (const auto &[machine, device] : machines) {
		roots.push_back(tmp.path() + "/" + machine);
		generate(machine, roots.back(), {bind_to_file(device, file)});
	}
	std::string hot = tmp.path() + "/hot";
	ASSERT_EQ(mkdir(hot.c_str(), 0700), 0);
	std::string config = "nvme0=gpu1," + hot + "=gpu0:gpu2";
	auto answers = [&](const std::string &root) {
		std::string out = build_report(root, config.c_str());
		out += "\n" + forest_text();
		for (const char *path : {file.c_str(), hot.c_str(), "/"})
			for (const char *policy : {"optimal", "numa", "system"})
				out += std::to_string(orvex_get_optimal_gpus_v2(path, policy)) + " ";
		return out;
	};

	std::vector<std::string> fresh;
	for (const std::string &root : roots)
		fresh.push_back(in_child([&] { return answers(root); }));
	std::string one_process = in_child([&] {
		std::string out;
		for (int round = 0; round < 2; round++) {
			for (const std::string &root : roots) {
				out += answers(root) + "\x1e";
				orvex::topology().reset(orvex::GpuNumbering::Restart);
				out += leftovers() + "\x1e";
				int64_t refused = orvex_get_optimal_gpus(file.c_str());
				out += std::to_string(refused) + " " + orvex_test::take_error().message + "\x1e";
			}
		}
		return out;
	});
	std::string expected;
	for (int round = 0; round < 2; round++)
		for (const std::string &f : fresh)
			expected += f + "\x1e\x1e-1 Bug? orvex_init_optimal_gpus() must be called first\x1e";
	EXPECT_EQ(one_process, expected);
	EXPECT_NE(fresh[0], fresh[1]);
}

} // namespace
