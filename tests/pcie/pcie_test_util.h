// Helpers of the topology tests that look into the model's lists.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pcie/topology.h"

namespace orvex_test {

inline std::string pci_address(const PcieDevice *d)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%04x:%02x:%02x.%d", d->domain, d->bus, d->device, d->function);
	return buf;
}

// Members of a device list (linked by chain) or of children/roots (siblings).
inline std::vector<PcieDevice *> chain_members(orvex::DListNode *list)
{
	std::vector<PcieDevice *> out;
	ORVEX_DLIST_FOREACH(iter, next, list)
		out.push_back(orvex::device_of_chain(iter));
	return out;
}

inline std::vector<PcieDevice *> sibling_members(orvex::DListNode *list)
{
	std::vector<PcieDevice *> out;
	ORVEX_DLIST_FOREACH(iter, next, list)
		out.push_back(orvex::device_of_siblings(iter));
	return out;
}

inline PcieDevice *find_device(orvex::DListNode *chain_list, const std::string &addr, char kind = 0)
{
	for (PcieDevice *d : chain_members(chain_list))
		if (pci_address(d) == addr && (kind == 0 || d->pci_kind == kind))
			return d;
	return nullptr;
}

inline GpuMask bit_of(const PcieDevice *gpu)
{
	return GpuMask{1} << gpu->u.gpu.dindex;
}

// Starts the model over, as a fresh build does.
inline void reset_topology()
{
	orvex::topology().reset(orvex::GpuNumbering::Keep);
}

// The forest, lists and GPU sets of the sysfs tree under the platform root,
// without block devices or a report.
inline void build_from_sysfs()
{
	reset_topology();
	orvex::sysfs_read_pcie_root_complex();
	orvex::sysfs_setup_optimal_gpus();
}

} // namespace orvex_test
