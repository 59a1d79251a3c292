// orvex_get_optimal_gpus_v2: the GPUs to use for a file or directory under
// an assignment policy, from the manual directories or the block device.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "misc/ereport.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

enum class Policy { Optimal, Numa, System, Unknown };

// Matching is exact and case-sensitive: "Optimal" or "optimal " yields Unknown, which both callers
// turn into -1.
Policy policy_of(const char *text) noexcept
{
	if (strcmp(text, "optimal") == 0)
		return Policy::Optimal;
	if (strcmp(text, "numa") == 0)
		return Policy::Numa;
	if (strcmp(text, "system") == 0)
		return Policy::System;
	return Policy::Unknown;
}

const ManualDirEntry *manual_dir_of(const char *path) noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, &topology().vfs_dir_list)
	{
		const ManualDirEntry *entry = ORVEX_DLIST_ENTRY(iter, ManualDirEntry, chain);
		if (strncmp(entry->dir, path, entry->dir_len) == 0)
			return entry;
	}
	return nullptr;
}

} // namespace

} // namespace orvex

using namespace orvex;

ORVEX_EXPORT int64_t orvex_get_optimal_gpus_v2(const char *path, const char *policy)
{
	orvex::ReportScope report_scope;
	// A null policy is read as "optimal", so callers may pass nullptr for the default.
	if (!policy)
		policy = "optimal";
	TopologyModel &model = topology();
	// Until the model is marked ready this returns -1 and does not scan anything; the acquire load
	// pairs with the release store that TopologyModel::reset uses on this flag.
	if (!model.topology_ready.load(std::memory_order_acquire))
	{
		ORVEX_ERROR("Bug? orvex_init_optimal_gpus() must be called first");
		return -1;
	}
	// One byte beyond realpath's PATH_MAX for the slash of a directory.
	char resolved[PATH_MAX + 1];
	// realpath resolves relative parts and symlinks, so the prefix match below sees the file's
	// canonical location; a null path is reported and fails the same way.
	if (!path || !realpath(path, resolved))
	{
		ORVEX_ERROR("realpath(3) could not resolve '%s' : %m", path ? path : "(null)");
		return -1;
	}
	struct stat st;
	// stat of the resolved path supplies st_dev, whose major and minor numbers select the block
	// device when no configured directory matches.
	if (stat(resolved, &st) != 0)
	{
		ORVEX_ERROR("failed on stat('%s'): %m", resolved);
		return -1;
	}
	// A directory ends in one slash, so that it matches the configured
	// directory it names; "/" already does.
	if (S_ISDIR(st.st_mode) && strcmp(resolved, "/") != 0)
		strcat(resolved, "/");

	// The first configured directory whose text is a prefix of the path wins, in list order, not
	// by longest match.
	if (const ManualDirEntry *entry = manual_dir_of(resolved))
	{
		ORVEX_INFO("'%s' is under the configured directory '%s' optimal_gpus=%08lx system_gpus=%08lx policy=%s",
		           resolved, entry->dir, entry->optimal_gpus, model.system_gpus, policy);
		// Under a configured directory "numa" means the same as "optimal", and the set is cut to
		// the GPUs present: optimal_gpus 0x0b with system_gpus 0x03 gives 0x03.
		switch (policy_of(policy))
		{
			case Policy::Optimal:
			case Policy::Numa:
				return static_cast<int64_t>(entry->optimal_gpus & model.system_gpus);
			case Policy::System:
				return static_cast<int64_t>(model.system_gpus);
			case Policy::Unknown:
				break;
		}
		ORVEX_ERROR("unknown GPU assignment policy [%s]", policy);
		return -1;
	}

	orvex::MutexGuard guard(&model.blkdev_cache_lock);
	const BlkdevInfo *info = sysfs_lookup_optimal_gpus(major(st.st_dev), minor(st.st_dev));
	guard.unlock();
	if (!info)
		return -1;
	ORVEX_INFO("'%s' is on block-device [%s] (%u,%u) optimal_gpus=%08lx numa_gpus=%08lx system_gpus=%08lx policy=%s",
	           resolved, info->name, info->major, info->minor, info->optimal_gpus,
	           info->numa_gpus, model.system_gpus, policy);
	// Block-device sets are returned as cached, without masking by system_gpus.
	switch (policy_of(policy))
	{
		case Policy::Optimal:
			return static_cast<int64_t>(info->optimal_gpus);
		case Policy::Numa:
			return static_cast<int64_t>(info->numa_gpus);
		case Policy::System:
			return static_cast<int64_t>(model.system_gpus);
		case Policy::Unknown:
			break;
	}
	ORVEX_ERROR("Bug? unknown GPUs assignment policy [%s]", policy);
	return -1;
}

// Same result as the v2 query with policy "optimal".
ORVEX_EXPORT int64_t orvex_get_optimal_gpus(const char *path)
{
	orvex::ReportScope report_scope;
	return orvex_get_optimal_gpus_v2(path, "optimal");
}
