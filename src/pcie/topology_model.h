// The GPU-affinity model of the process as one object: the PCIe forest, the
// device lists, the manual directories, the block-device cache, the GPU
// numbers and the state of the build.  A build starts from reset(), and so
// does a test or a fuzzing harness that starts over.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "misc/dlist.h"

using GpuMask = uint64_t;

namespace orvex {

constexpr uint32_t kBlkdevCacheBuckets = 117;

// GPU UUIDs in order of first presentation: a UUID's position is its index,
// so a GPU keeps its number across builds and discoveries.
class GpuIndexRegistry
{
public:
	// The index of the GPU with this UUID, handed out on first presentation;
	// -1 when memory runs out.
	int32_t index_of(const char *uuid) noexcept;
	// Indices handed out so far; forgetting those from `count` on undoes
	// what a failed build handed out.
	int32_t count() const noexcept { return count_; }
	void forget_from(int32_t count) noexcept;

private:
	char **uuids_ = nullptr;
	int32_t count_ = 0;
	int32_t capacity_ = 0;
};

enum class GpuNumbering
{
	Keep,    // a GPU seen again gets the number it had
	Restart, // numbers count from 0 again, as in a fresh process
};

struct TopologyModel
{
	DListNode pcie_root_list;
	DListNode pcie_gpu_list;
	DListNode pcie_nvme_list;
	GpuMask system_gpus = 0;
	// Published with release once the model is whole, read with acquire: a
	// query that sees it set sees every list the build wrote.
	std::atomic<bool> topology_ready;
	// Set when an allocation of the model failed: a model missing a device
	// would give wrong GPU sets, so the build that sees it fails.
	bool topology_out_of_memory = false;
	int64_t os_page_size = 0;
	DListNode vfs_dir_list;
	DListNode blkdev_cache[kBlkdevCacheBuckets];
	// Queries of devices met after the build add to the block-device cache
	// while threads query at once; the lookups hold this lock.  Records are
	// never freed before a new build.
	pthread_mutex_t blkdev_cache_lock = PTHREAD_MUTEX_INITIALIZER;
	// Block devices being resolved inside one another (partition, md
	// member, namespace).
	int blkdev_nesting = 0;
	GpuIndexRegistry gpu_index_registry;

	// Frees every node, record and directory entry and returns to the model
	// of a process that has built nothing (not ready, no memory shortage,
	// the system's page size), keeping or restarting the GPU numbers.  No
	// other topology call may run meanwhile.
	void reset(GpuNumbering numbering) noexcept;
};

// The process's one model.
TopologyModel &topology() noexcept;

} // namespace orvex
