// The process-wide topology model: its reset, the GPU index registry, and
// the making and freeing of device nodes.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "misc/ereport.h"
#include "misc/owners.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// Constant-initialised, and never destroyed before the process ends: host
// threads may still query while it exits.
constinit TopologyModel model;

// Bits 0 to 62 only: the exported queries return a GPU set as a signed
// 64-bit value with -1 meaning error, so a set holding bit 63 could read as
// a failure (all 64 GPUs would be exactly -1).  The manual configuration
// names gpu0 to gpu62 for the same reason.
constexpr int32_t kGpuMaskBits = 63;

} // namespace

TopologyModel &topology() noexcept
{
	return model;
}

int32_t GpuIndexRegistry::index_of(const char *uuid) noexcept
{
	for (int32_t i = 0; i < count_; i++)
	{
		if (strcmp(uuids_[i], uuid) == 0)
			return i;
	}
	if (count_ == capacity_)
	{
		int32_t capacity = capacity_ ? 2 * capacity_ : 16;
		void *grown = realloc(uuids_, sizeof(char *) * capacity);
		if (!grown)
			return -1;
		uuids_ = static_cast<char **>(grown);
		capacity_ = capacity;
	}
	char *copy = strdup(uuid);
	if (!copy)
		return -1;
	uuids_[count_] = copy;
	return count_++;
}

void GpuIndexRegistry::forget_from(int32_t count) noexcept
{
	while (count_ > count)
		free(uuids_[--count_]);
	if (count == 0)
	{
		free(uuids_);
		uuids_ = nullptr;
		capacity_ = 0;
	}
}

int32_t gpu_index_of(const char *uuid) noexcept
{
	int32_t index = model.gpu_index_registry.index_of(uuid);
	if (index < 0)
	{
		ORVEX_ERROR("out of memory");
		model.topology_out_of_memory = true;
	}
	return index;
}

GpuMask gpu_bit(int32_t dindex) noexcept
{
	if (dindex < 0 || dindex >= kGpuMaskBits)
		return 0;
	return GpuMask{1} << dindex;
}

void register_gpu(PcieDevice *gpu) noexcept
{
	dlist_push_tail(&model.pcie_gpu_list, &gpu->chain);
	if (gpu->u.gpu.dindex >= kGpuMaskBits)
	{
		// A GpuMask cannot name this GPU: better leave it out of every set
		// than let its bit land on another GPU's.
		orvex_extra_ereport('N', ORVEX_SUBSYSTEM, __LINE__, __func__,
		                    "GPU%d [%s] at %04x:%02x:%02x.%d is beyond the %d GPUs a GPU set can hold; it is left out of every GPU set",
		                    gpu->u.gpu.dindex, gpu->u.gpu.uuid, gpu->domain, gpu->bus,
		                    gpu->device, gpu->function, kGpuMaskBits);
	}
	model.system_gpus |= gpu_bit(gpu->u.gpu.dindex);
}

PcieDevice *alloc_pcie_device(const char *cpu_affinity) noexcept
{
	UniqueMemory<PcieDevice> node(static_cast<PcieDevice *>(calloc(1, sizeof(PcieDevice))));
	UniqueString affinity(cpu_affinity ? strdup(cpu_affinity) : nullptr);
	if (!node || (cpu_affinity && !affinity))
	{
		model.topology_out_of_memory = true;
		return nullptr;
	}
	node->cpu_affinity = affinity.release();
	node->pci_kind = PCIDEV_KIND__UNKNOWN;
	node->distance = -1;
	return node.release();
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

void TopologyModel::reset(GpuNumbering numbering) noexcept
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
	// Nodes in no tree: those of nvidia-fs and of the exported lookups.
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
	topology_ready.store(false, std::memory_order_release);
	topology_out_of_memory = false;
	os_page_size = sysconf(_SC_PAGESIZE);
	blkdev_nesting = 0;
	if (numbering == GpuNumbering::Restart)
		gpu_index_registry.forget_from(0);
}

} // namespace orvex
