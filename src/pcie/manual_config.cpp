// The manual affinity configuration: GPU sets given by the administrator for
// NVMe controllers (replacing the measured ones) and for directories.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "misc/ereport.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// gpuN names bit N up to 62: bit 63 would turn the set negative once it is
// returned as a signed GPU set, where negative means failure.
constexpr long kMaxConfiguredGpu = 62;

// Walks the ':'-separated names without changing the text, which a later
// report may still need whole.
bool parse_gpu_list(const char *value, GpuMask *mask) noexcept
{
	*mask = 0;
	if (strcmp(value, "none") == 0)
		return true;
	for (const char *seg = value; *seg;)
	{
		const char *end = strchrnul(seg, ':');
		const char *name = seg;
		const char *name_end = end;
		seg = *end ? end + 1 : end;
		if (name == name_end)
			continue;
		while (name < name_end && isspace(static_cast<unsigned char>(*name)))
			name++;
		while (name_end > name && isspace(static_cast<unsigned char>(name_end[-1])))
			name_end--;

		long index = -1;
		const char *digits = name + 3;
		if (name_end - name > 3 && strncmp(name, "gpu", 3) == 0 &&
		    std::all_of(digits, name_end, [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }))
		{
			index = 0;
			for (const char *p = digits; p < name_end && index <= kMaxConfiguredGpu; p++)
				index = index * 10 + (*p - '0');
		}
		if (index < 0 || index > kMaxConfiguredGpu)
		{
			ORVEX_ERROR_AS("apply_manual_config", "invalid GPU name [%.*s]",
			               static_cast<int>(name_end - name), name);
			return false;
		}
		*mask |= GpuMask{1} << index;
	}
	return true;
}

// A GPU that discovery did not find is never answered (a host indexes its
// GPU table by bit): the entry is applied without it, and said so.
GpuMask existing_gpus(const char *key, const char *value, GpuMask mask) noexcept
{
	GpuMask system_gpus = topology().system_gpus;
	if ((mask & ~system_gpus) != 0)
		orvex_extra_ereport('N', ORVEX_SUBSYSTEM, __LINE__, "apply_manual_config",
		                    "[%s=%s] names GPUs this machine does not have (%08lx); they are left out",
		                    key, value, mask & ~system_gpus);
	return mask & system_gpus;
}

bool configure_nvme(const char *key, GpuMask mask) noexcept
{
	const char *number = key + 4;
	char *end;
	strtol(number, &end, 10);
	if (*number == '\0' || *end != '\0')
	{
		ORVEX_ERROR_AS("apply_manual_config", "invalid device name [%s]", key);
		return false;
	}
	ORVEX_DLIST_FOREACH(iter, next, &topology().pcie_nvme_list)
	{
		PcieDevice *nvme = device_of_chain(iter);
		if (strcmp(nvme->u.nvme.name, key) == 0)
		{
			nvme->optimal_gpus = mask;
			nvme->numa_gpus = mask;
			return true;
		}
	}
	ORVEX_ERROR_AS("apply_manual_config", "no such nvme device [%s]", key);
	return false;
}

bool configure_directory(const char *key, GpuMask mask) noexcept
{
	char resolved[PATH_MAX + 1];
	if (!realpath(key, resolved))
	{
		ORVEX_ERROR_AS("apply_manual_config", "unable to resolve real-path of '%s'", key);
		return false;
	}
	// The trailing slash makes stat() refuse anything but a directory; the
	// root directory has its slash already (and "//" would match nothing).
	if (strcmp(resolved, "/") != 0)
		strcat(resolved, "/");
	struct stat st;
	if (stat(resolved, &st) != 0)
	{
		ORVEX_ERROR_AS("apply_manual_config", "failed on stat('%s'): %m", resolved);
		return false;
	}
	size_t dir_len = strlen(resolved);
	auto *entry = static_cast<ManualDirEntry *>(calloc(1, offsetof(ManualDirEntry, dir) + dir_len + 1));
	if (!entry)
	{
		ORVEX_ERROR_AS("apply_manual_config", "out of memory");
		return false;
	}
	entry->optimal_gpus = mask;
	entry->dir_len = dir_len;
	memcpy(entry->dir, resolved, dir_len + 1);
	dlist_push_tail(&topology().vfs_dir_list, &entry->chain);
	return true;
}

bool apply_entry(char *entry) noexcept
{
	char *eq = strchr(entry, '=');
	if (!eq)
	{
		ORVEX_ERROR_AS("apply_manual_config", "syntax error at [%s]", entry);
		return false;
	}
	*eq = '\0';
	char *key = trim_text(entry);
	char *value = trim_text(eq + 1);

	// The value goes first: a bad GPU name is reported even beside a bad key.
	GpuMask mask;
	if (!parse_gpu_list(value, &mask))
		return false;

	if (strncmp(key, "nvme", 4) == 0)
		return configure_nvme(key, existing_gpus(key, value, mask));
	if (key[0] != '/')
	{
		ORVEX_ERROR_AS("apply_manual_config", "syntax error at [%s=%s]", key, value);
		return false;
	}
	existing_gpus(key, value, mask);
	return configure_directory(key, mask);
}

// The block devices of the configured directories are resolved (and cached)
// only once every controller entry is in: a device resolved earlier would
// keep the measured sets of a controller configured later.
bool resolve_directory_devices() noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, &topology().vfs_dir_list)
	{
		const ManualDirEntry *entry = ORVEX_DLIST_ENTRY(iter, ManualDirEntry, chain);
		struct stat st;
		if (stat(entry->dir, &st) == 0 && !sysfs_lookup_optimal_gpus(major(st.st_dev), minor(st.st_dev)))
			return false;
	}
	return true;
}

} // namespace

bool apply_manual_config(const char *config) noexcept
{
	UniqueString copy(strdup(config));
	if (!copy)
	{
		ORVEX_ERROR("out of memory");
		return false;
	}
	bool ok = true;
	char *save = nullptr;
	for (char *entry = strtok_r(copy.get(), ",", &save); ok && entry;
	     entry = strtok_r(nullptr, ",", &save))
		ok = apply_entry(entry);
	copy.reset();
	return ok && resolve_directory_devices();
}

} // namespace orvex
