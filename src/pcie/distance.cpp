// PCIe distances between GPUs and storage devices over the sysfs forest, and
// the optimal and NUMA GPU sets of every storage device derived from them.
#include "pcie/sysfs_entries.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// Distances that cross root complexes: the CPU-affinity texts tell whether
// the two root complexes hang off the same NUMA node.
constexpr int32_t kSameAffinityPenalty = 5;
constexpr int32_t kOtherAffinityPenalty = 99;

} // namespace

struct SubtreeDistance
{
	int32_t value;
	bool nvme_found;
	bool gpu_found;
};

SubtreeDistance __sysfs_calculate_distance(PcieDevice *n, PcieDevice *nvme, PcieDevice *gpu) noexcept
{
	int32_t nvme_depth = n == nvme ? 0 : -1;
	int32_t gpu_depth = n == gpu ? 0 : -1;

	if (dlist_is_empty(&n->children))
		return {(n == nvme || n == gpu) ? 0 : -1, n == nvme, n == gpu};

	ORVEX_DLIST_FOREACH(iter, next, &n->children)
	{
		SubtreeDistance sub = __sysfs_calculate_distance(device_of_siblings(iter), nvme, gpu);
		if (sub.nvme_found && sub.gpu_found)
			return sub;
		if (sub.gpu_found)
			gpu_depth = sub.value + 1;
		else if (sub.nvme_found)
			nvme_depth = sub.value + 1;
	}
	if (nvme_depth >= 0 && gpu_depth >= 0)
		return {nvme_depth + gpu_depth + 1, true, true};
	if (gpu_depth >= 0)
		return {gpu_depth, false, true};
	return {nvme_depth >= 0 ? nvme_depth : -1, nvme_depth >= 0, false};
}

int32_t sysfs_calculate_distance_root(PcieDevice *gpu, PcieDevice *nvme) noexcept
{
	int32_t gpu_depth = -1;
	int32_t nvme_depth = -1;
	DListNode *roots = &topology().pcie_root_list;

	ORVEX_DLIST_FOREACH(iter, next, roots)
	{
		SubtreeDistance sub = __sysfs_calculate_distance(device_of_siblings(iter), nvme, gpu);
		if (sub.nvme_found && sub.gpu_found)
			return sub.value;
		if (sub.gpu_found)
			gpu_depth = sub.value;
		else if (sub.nvme_found)
			nvme_depth = sub.value;
	}
	if (gpu_depth < 0 || nvme_depth < 0)
		return -1;
	return gpu_depth + nvme_depth +
	       (same_cpu_affinity(gpu, nvme) ? kSameAffinityPenalty : kOtherAffinityPenalty);
}

void sysfs_setup_optimal_gpus() noexcept
{
	TopologyModel &model = topology();
	ORVEX_DLIST_FOREACH(diter, dnext, &model.pcie_nvme_list)
	{
		PcieDevice *nvme = device_of_chain(diter);
		nvme->distance = -1;
		ORVEX_DLIST_FOREACH(giter, gnext, &model.pcie_gpu_list)
		{
			PcieDevice *gpu = device_of_chain(giter);
			GpuMask bit = gpu_bit(gpu->u.gpu.dindex);
			if (bit == 0)
				continue; // a GPU no set can hold must not decide the distance either
			if (same_cpu_affinity(nvme, gpu))
				nvme->numa_gpus |= bit;
			int32_t x = sysfs_calculate_distance_root(gpu, nvme);
			if (x < 0)
				continue;
			if (nvme->distance < 0 || x < nvme->distance)
			{
				nvme->distance = x;
				nvme->optimal_gpus = bit;
			}
			else if (x == nvme->distance)
				nvme->optimal_gpus |= bit;
		}
	}
}

} // namespace orvex
