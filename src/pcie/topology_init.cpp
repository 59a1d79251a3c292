// orvex_init_optimal_gpus: builds the GPU-affinity model once per process
// and returns its JSON report.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

#include "misc/ereport.h"
#include "pcie/sysfs_entries.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

void resolve_all_block_devices() noexcept
{
	PlatformPathBuf<sizeof("/sys/dev/block")> path;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/dev/block"))
		return;
	UniqueDir d(open_sysfs_dir(path.str));
	if (!d)
		return;
	while (const dirent *ent = readdir(d.get()))
	{
		unsigned int major, minor;
		if (parse_dev_numbers(ent->d_name, &major, &minor))
			sysfs_lookup_optimal_gpus(major, minor);
	}
}

char *format_report() noexcept
{
	uint64_t size = 1024;
	char *text;
	while ((text = __pcie_propaties_cstring(size)) == report_too_small())
		size *= 2;
	if (!text)
		ORVEX_ERROR_AS("pcie_propaties_cstring", "out of memory");
	return text;
}

} // namespace

} // namespace orvex

using namespace orvex;

ORVEX_EXPORT char *orvex_init_optimal_gpus(const char *manual_config)
{
	orvex::ReportScope report_scope;
	TopologyModel &model = topology();
	if (!model.topology_ready.load(std::memory_order_acquire))
	{
		// Nodes that the exported lookups made before the build are freed,
		// not dropped; their GPUs keep their numbers.
		model.reset(GpuNumbering::Keep);
		int32_t known_gpus = model.gpu_index_registry.count();
		if (!nvidia_driver_read_pcie_devices())
		{
			sysfs_read_pcie_root_complex();
			sysfs_setup_optimal_gpus();
		}
		bool configured = !manual_config || apply_manual_config(manual_config);
		if (configured)
			resolve_all_block_devices();
		// Out of memory (already reported) leaves a model short of devices
		// or answers: nothing of it stays, and as a GPU it skipped let later
		// ones take its number, the numbers it handed out are taken back so
		// that a later build numbers them as an undisturbed one would.
		if (!configured || model.topology_out_of_memory)
		{
			bool out_of_memory = model.topology_out_of_memory;
			model.reset(GpuNumbering::Keep);
			if (out_of_memory)
				model.gpu_index_registry.forget_from(known_gpus);
			return nullptr;
		}
		model.topology_ready.store(true, std::memory_order_release);
	}
	return format_report();
}
