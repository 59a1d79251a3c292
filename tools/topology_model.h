// The topology as the library's JSON report describes it, and the shapes
// the tool prints it in: table, Graphviz DOT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

namespace cli {

struct GpuInfo
{
	int index;
	std::string name, uuid, pcie; // pcie as dddd:bb:dd.f
};

struct DiskInfo
{
	std::string type, name, model, serial, firmware, hca_type, node_guid, pcie;
	int distance;
	uint64_t optimal_gpus, numa_gpus;
};

struct DirInfo
{
	std::string dir;
	uint64_t optimal_gpus;
};

struct Topology
{
	std::vector<GpuInfo> gpus;
	std::vector<DiskInfo> disks;
	std::vector<DirInfo> dirs;
};

// Throws std::runtime_error when the report is not shaped as expected.
Topology topology_from_report(const std::string &report);
// "0,1,4-7", or "none".
std::string format_gpu_set(uint64_t mask);

std::string render_table(const Topology &topo);
// The PCIe forest from sysfs below root (the bridges that lead to the
// reported devices), the devices, and dashed edges from each storage device
// to its nearest GPUs.
std::string render_dot(const Topology &topo, const std::string &root);

} // namespace cli
