// The process-wide topology model: its lists, the GPU index registry, and
// the making and freeing of device nodes.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "misc/ereport.h"
#include "pcie/topology.h"

namespace orvex {

DListNode pcie_root_list;
DListNode pcie_gpu_list;
DListNode pcie_nvme_list;
GpuMask system_gpus;
std::atomic<bool> topology_ready;
bool topology_out_of_memory;
int64_t os_page_size;
DListNode vfs_dir_list;
DListNode blkdev_cache[kBlkdevCacheBuckets];

namespace {

// UUIDs in order of first presentation: a UUID's position is its index.
// Never cleared, so a GPU keeps its index across builds and discoveries.
char **gpu_uuids;
int32_t gpu_uuids_count;
int32_t gpu_uuids_capacity;

// Bits 0 to 62 only: the exported queries return a GPU set as a signed
// 64-bit value with -1 meaning error, so a set holding bit 63 could read as
// a failure (all 64 GPUs would be exactly -1).  The manual configuration
// names gpu0 to gpu62 for the same reason.
constexpr int32_t kGpuMaskBits = 63;

} // namespace

int32_t gpu_index_of(const char *uuid) noexcept
{
	for (int32_t i = 0; i < gpu_uuids_count; i++)
	{
		if (strcmp(gpu_uuids[i], uuid) == 0)
			return i;
	}
	if (gpu_uuids_count == gpu_uuids_capacity)
	{
		int32_t capacity = gpu_uuids_capacity ? 2 * gpu_uuids_capacity : 16;
		void *grown = realloc(gpu_uuids, sizeof(char *) * capacity);
		if (!grown)
		{
			ORVEX_ERROR("out of memory");
			topology_out_of_memory = true;
			return -1;
		}
		gpu_uuids = static_cast<char **>(grown);
		gpu_uuids_capacity = capacity;
	}
	char *copy = strdup(uuid);
	if (!copy)
	{
		ORVEX_ERROR("out of memory");
		topology_out_of_memory = true;
		return -1;
	}
	gpu_uuids[gpu_uuids_count] = copy;
	return gpu_uuids_count++;
}

int32_t gpu_index_count() noexcept
{
	return gpu_uuids_count;
}

void forget_gpu_indices_from(int32_t count) noexcept
{
	while (gpu_uuids_count > count)
		free(gpu_uuids[--gpu_uuids_count]);
	if (count == 0)
	{
		free(gpu_uuids);
		gpu_uuids = nullptr;
		gpu_uuids_capacity = 0;
	}
}

GpuMask gpu_bit(int32_t dindex) noexcept
{
	if (dindex < 0 || dindex >= kGpuMaskBits)
		return 0;
	return GpuMask{1} << dindex;
}

void register_gpu(PcieDevice *gpu) noexcept
{
	dlist_push_tail(&pcie_gpu_list, &gpu->chain);
	if (gpu->u.gpu.dindex >= kGpuMaskBits)
	{
		// A GpuMask cannot name this GPU: better leave it out of every set
		// than let its bit land on another GPU's.
		orvex_extra_ereport('N', ORVEX_SUBSYSTEM, __LINE__, __func__,
		                    "GPU%d [%s] at %04x:%02x:%02x.%d is beyond the %d GPUs a GPU set can hold; it is left out of every GPU set",
		                    gpu->u.gpu.dindex, gpu->u.gpu.uuid, gpu->domain, gpu->bus,
		                    gpu->device, gpu->function, kGpuMaskBits);
	}
	system_gpus |= gpu_bit(gpu->u.gpu.dindex);
}

PcieDevice *alloc_pcie_device(const char *cpu_affinity) noexcept
{
	auto *node = static_cast<PcieDevice *>(calloc(1, sizeof(PcieDevice)));
	if (node && cpu_affinity)
	{
		node->cpu_affinity = strdup(cpu_affinity);
		if (!node->cpu_affinity)
		{
			free(node);
			node = nullptr;
		}
	}
	if (!node)
	{
		topology_out_of_memory = true;
		return nullptr;
	}
	node->pci_kind = PCIDEV_KIND__UNKNOWN;
	node->distance = -1;
	return node;
}

void __sysfs_release_pcie_subtree(PcieDevice *node) noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, &node->children)
	{
		dlist_delete(iter);
		__sysfs_release_pcie_subtree(device_of_siblings(iter));
	}
	if (dlist_is_linked(&node->chain))
		dlist_delete(&node->chain);
	free(node->cpu_affinity);
	free(node);
}

void release_topology() noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, &vfs_dir_list)
	{
		dlist_delete(iter);
		free(ORVEX_DLIST_ENTRY(iter, ManualDirEntry, chain));
	}
	for (DListNode &bucket : blkdev_cache)
	{
		ORVEX_DLIST_FOREACH(iter, next, &bucket)
		{
			dlist_delete(iter);
			free(ORVEX_DLIST_ENTRY(iter, BlkdevInfo, chain));
		}
		dlist_init(&bucket);
	}
	ORVEX_DLIST_FOREACH(iter, next, &pcie_root_list)
	{
		dlist_delete(iter);
		__sysfs_release_pcie_subtree(device_of_siblings(iter));
	}
	for (DListNode *list : {&pcie_gpu_list, &pcie_nvme_list})
	{
		ORVEX_DLIST_FOREACH(iter, next, list)
			__sysfs_release_pcie_subtree(device_of_chain(iter));
	}
	dlist_init(&vfs_dir_list);
	dlist_init(&pcie_root_list);
	dlist_init(&pcie_gpu_list);
	dlist_init(&pcie_nvme_list);
	system_gpus = 0;
}

} // namespace orvex
