// The PCIe forest that sysfs discovery builds from each sample machine,
// drawn as text and compared with tests/pcie/machines/golden/<machine>.forest:
// which root complexes and bridges stay (only those above a device that
// matters), at which depth, in which order.
#include <gtest/gtest.h>

#include <cstdio>

#include "machine_support.h"
#include "pcie/topology.h"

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
		std::string out;
		ORVEX_DLIST_FOREACH(it, next, &orvex::pcie_root_list)
		draw(orvex::device_of_siblings(it), 0, out);
		return out;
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

} // namespace
