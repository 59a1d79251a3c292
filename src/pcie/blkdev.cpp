// Resolves a block device (major, minor) to the GPU sets of the NVMe
// controllers under it: through partitions, md RAID-0/1/10 volumes,
// device-mapper volumes and NVMe native multipath.  Every answer is cached
// for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "misc/ereport.h"
#include "misc/lookup3.h"
#include "pcie/sysfs_entries.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// Sysfs can only nest block devices a few levels deep (partition, md member,
// namespace); a deeper chain means a loop in the links, which must not run
// the stack out.
constexpr int kMaxNesting = 16;

DListNode *bucket_of(uint32_t major, uint32_t minor) noexcept
{
	uint64_t key = (static_cast<uint64_t>(major) << 32) | minor;
	return &topology().blkdev_cache[lookup3_bucket(key, kBlkdevCacheBuckets)];
}

// The last path component of a link's target: the kernel's links are
// relative, so only their tail is read and never followed by hand.
bool read_link_tail(const char *link, char *target, size_t size, const char **tail) noexcept
{
	ssize_t n = readlink(link, target, size);
	if (n < 0 || static_cast<size_t>(n) >= size)
		return false;
	target[n] = '\0';
	const char *slash = strrchr(target, '/');
	*tail = slash ? slash + 1 : target;
	return true;
}

// The sets of a volume over member devices (md's rdN, device-mapper's
// slaves): the intersection of its members' sets, since data striped or
// mirrored over them is near only the GPUs near every one.  `sub` is the
// directory that lists the members, `dev` the member's dev file below its
// entry.  False when a member cannot be resolved (out of memory) or the
// directory cannot be read.
bool intersect_members(const char *reporter, BlkdevInfo *info, const char *sub,
                       bool (*is_member)(const char *), const char *dev, int *members) noexcept
{
	PlatformPathBuf<4096> path;
	UniqueDir d;
	if (ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/%s", info->major, info->minor, sub))
		d.reset(open_sysfs_dir(path.str));
	if (!d)
	{
		ORVEX_DEBUG_AS(reporter, "unable to open directory '%s'", path.str);
		return false;
	}
	bool first = true;
	*members = 0;
	while (const dirent *ent = readdir(d.get()))
	{
		if (!is_member(ent->d_name))
			continue;
		PlatformPathBuf<4096> member_path;
		const char *dev_text = nullptr;
		unsigned int major, minor;
		if (ORVEX_PLATFORM_PATH(member_path, "/sys/dev/block/%u:%u/%s/%s/%s", info->major,
		                        info->minor, sub, ent->d_name, dev))
			dev_text = sysfs_read_line(member_path.str);
		if (!dev_text || !parse_dev_numbers(dev_text, &major, &minor))
		{
			ORVEX_DEBUG_AS(reporter, "unable to walk down '%s' sub-drives at '%s'",
			               info->name, member_path.str);
			continue;
		}
		const BlkdevInfo *member = sysfs_lookup_optimal_gpus(major, minor);
		if (!member)
		{
			ORVEX_DEBUG_AS(reporter, "unable to walk down '%s' sub-drives at '(%u,%u)'",
			               info->name, major, minor);
			return false;
		}
		info->optimal_gpus = first ? member->optimal_gpus : info->optimal_gpus & member->optimal_gpus;
		info->numa_gpus = first ? member->numa_gpus : info->numa_gpus & member->numa_gpus;
		first = false;
		++*members;
	}
	return true;
}

} // namespace

bool __blkdev_setup_partition(BlkdevInfo *info) noexcept
{
	PlatformPathBuf<200> path;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/partition", info->major, info->minor) ||
	    access(path.str, R_OK) != 0)
	{
		ORVEX_DEBUG("'%s' is not a partitioned block.", info->name);
		return false;
	}
	unsigned int major, minor;
	const char *dev = nullptr;
	if (ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/../dev", info->major, info->minor))
		dev = sysfs_read_line(path.str);
	if (dev && parse_dev_numbers(dev, &major, &minor))
	{
		if (const BlkdevInfo *disk = sysfs_lookup_optimal_gpus(major, minor))
		{
			info->optimal_gpus = disk->optimal_gpus;
			info->numa_gpus = disk->numa_gpus;
			return true;
		}
	}
	ORVEX_DEBUG("could not identity the raw block device that holds partition '%s'", info->name);
	return false;
}

bool __blkdev_setup_md_raid0(BlkdevInfo *info) noexcept
{
	PlatformPathBuf<4096> path;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/md", info->major, info->minor) ||
	    access(path.str, R_OK | X_OK) != 0)
	{
		ORVEX_DEBUG("'%s' not a md-raid volume", info->name);
		return false;
	}

	const char *level = nullptr;
	if (ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/md/level", info->major, info->minor))
		level = sysfs_read_line(path.str);
	bool striped = level && strcmp(level, "raid0") == 0;
	if (!level || !(striped || strcmp(level, "raid1") == 0 || strcmp(level, "raid10") == 0))
	{
		ORVEX_DEBUG("not a supported md-raid level of '%s' [%s]", info->name, level ? level : "UNKNOWN");
		return false;
	}
	char level_text[sizeof("raid10")];
	copy_text(level_text, sizeof(level_text), level);
	// Mirrors are read from any member: only RAID-0's stripes must be whole
	// pages.
	if (striped)
	{
		const char *chunk = nullptr;
		if (ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/md/chunk_size", info->major,
		                        info->minor))
			chunk = sysfs_read_line(path.str);
		if (!chunk)
		{
			ORVEX_DEBUG("unknown md-raid0 chunk-size of '%s'", info->name);
			return false;
		}
		char *end;
		long long chunk_size = strtoll(chunk, &end, 10);
		int64_t page_size = topology().os_page_size;
		if (*chunk == '\0' || *end != '\0' || chunk_size < page_size ||
		    (chunk_size & (page_size - 1)) != 0)
		{
			ORVEX_DEBUG("not a supported md-raid chunk-size (%s) of '%s'", chunk, info->name);
			return false;
		}
	}

	int members;
	if (!intersect_members(__func__, info, "md", is_md_member, "block/dev", &members))
		return false;
	ORVEX_INFO("md-%s volume [%s] optimal_gpus=%08lx numa_gpus=%08lx",
	           level_text, info->name, info->optimal_gpus, info->numa_gpus);
	return true;
}

// A device-mapper volume (LVM, dm-crypt, multipath, ...) lies on the block
// devices listed in its slaves/ directory.
bool __blkdev_setup_device_mapper(BlkdevInfo *info) noexcept
{
	PlatformPathBuf<4096> path;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/dm", info->major, info->minor) ||
	    access(path.str, R_OK | X_OK) != 0)
	{
		ORVEX_DEBUG("'%s' not a device-mapper volume", info->name);
		return false;
	}
	int members;
	if (!intersect_members(__func__, info, "slaves", is_dm_slave, "dev", &members) || members == 0)
		return false;
	ORVEX_INFO("device-mapper volume [%s] optimal_gpus=%08lx numa_gpus=%08lx",
	           info->name, info->optimal_gpus, info->numa_gpus);
	return true;
}

bool __blkdev_setup_raw_nvme(BlkdevInfo *info) noexcept
{
	PlatformPathBuf<4096> path;
	char target[4096];
	const char *tail;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/dev/block/%u:%u/device", info->major, info->minor) ||
	    !read_link_tail(path.str, target, sizeof(target), &tail))
	{
		ORVEX_DEBUG("unable to read '%s'", path.str);
		return false;
	}
	char controller[4096];
	copy_text(controller, sizeof(controller), tail);

	if (strncmp(controller, "nvme-subsys", 11) == 0)
	{
		if (!is_decimal_text(controller + 11))
		{
			ORVEX_DEBUG("unable to identidy nvme device-id of '%s' (%s)", info->name, controller);
			return false;
		}
		UniqueDir d;
		if (ORVEX_PLATFORM_PATH(path, "/sys/class/nvme-subsystem/%s", controller))
			d.reset(open_sysfs_dir(path.str));
		if (!d)
		{
			ORVEX_DEBUG("unable to open '%s' to identify nvme device (%s): %m", path.str, info->name);
			return false;
		}
		const dirent *ent;
		while ((ent = readdir(d.get())) && !is_nvme_controller(ent->d_name))
			;
		if (!ent)
		{
			ORVEX_DEBUG("unable to identidy nvme device-id of '%s' (%s)", info->name, path.str);
			return false;
		}
		copy_text(controller, sizeof(controller), ent->d_name);
	}
	if (strncmp(controller, "nvme", 4) != 0)
	{
		ORVEX_DEBUG("raw block device '%s' is not a nvme device (%s)", info->name, controller);
		return false;
	}
	if (!is_decimal_text(controller + 4))
	{
		ORVEX_DEBUG("unable to identidy nvme device-id of '%s' (%s)", info->name, controller);
		return false;
	}

	const char *transport = nullptr;
	if (ORVEX_PLATFORM_PATH(path, "/sys/class/nvme/%s/transport", controller))
		transport = sysfs_read_line(path.str);
	if (!transport || strcmp(transport, "pcie") != 0)
	{
		ORVEX_DEBUG("'%s' is not a local nvme storage (transport layer: %s)",
		            info->name, transport ? transport : "UNKNOWN");
		return false;
	}

	const char *address = nullptr;
	PciAddress addr;
	if (ORVEX_PLATFORM_PATH(path, "/sys/class/nvme/%s/address", controller))
		address = sysfs_read_line(path.str);
	// Kernels before the address file name the controller's PCI function
	// only through its device link (../../../0000:00:02.0).
	if (!address && ORVEX_PLATFORM_PATH(path, "/sys/class/nvme/%s/device", controller))
		read_link_tail(path.str, target, sizeof(target), &address);
	if (!address || !parse_nvme_address(address, &addr))
	{
		ORVEX_DEBUG("unable to fetch PCI-E device address of '%s' [%s]",
		            info->name, address ? address : "UNKNOWN");
		return false;
	}

	ORVEX_DLIST_FOREACH(iter, next, &topology().pcie_nvme_list)
	{
		const PcieDevice *nvme = device_of_chain(iter);
		if (nvme->pci_kind == PCIDEV_KIND__NVME && has_address(nvme, addr))
		{
			info->optimal_gpus = nvme->optimal_gpus;
			info->numa_gpus = nvme->numa_gpus;
			ORVEX_INFO("nvme-device [%s] (%04x:%02x:%02x.%d) optimal_gpus=%08lx numa_gpus=%08lx",
			           info->name, addr.domain, addr.bus, addr.device, addr.function,
			           info->optimal_gpus, info->numa_gpus);
			return true;
		}
	}
	ORVEX_INFO("nvme-device [%s] misses optimal-GPUs setting", info->name);
	return false;
}

BlkdevInfo *sysfs_lookup_optimal_gpus(uint32_t major, uint32_t minor) noexcept
{
	TopologyModel &model = topology();
	DListNode *bucket = bucket_of(major, minor);
	ORVEX_DLIST_FOREACH(iter, next, bucket)
	{
		BlkdevInfo *info = ORVEX_DLIST_ENTRY(iter, BlkdevInfo, chain);
		if (info->major == major && info->minor == minor)
			return info;
	}
	if (model.blkdev_nesting >= kMaxNesting)
		return nullptr;

	PlatformPathBuf<128> link;
	char target[512];
	char fallback[sizeof("block(4294967295,4294967295)")];
	const char *name;
	if (!ORVEX_PLATFORM_PATH(link, "/sys/dev/block/%u:%u", major, minor) ||
	    !read_link_tail(link.str, target, sizeof(target), &name))
	{
		snprintf(fallback, sizeof(fallback), "block(%u,%u)", major, minor);
		name = fallback;
	}

	size_t namelen = strlen(name);
	UniqueMemory<BlkdevInfo> info(
		static_cast<BlkdevInfo *>(calloc(1, offsetof(BlkdevInfo, name) + namelen + 1)));
	if (!info)
	{
		ORVEX_ERROR("out of memory");
		model.topology_out_of_memory = true;
		return nullptr;
	}
	info->major = major;
	info->minor = minor;
	memcpy(info->name, name, namelen + 1);

	// An answer missing a member that memory ran out for must not be kept:
	// the next query tries again.
	bool out_of_memory_before = model.topology_out_of_memory;
	model.topology_out_of_memory = false;
	model.blkdev_nesting++;
	bool capable = __blkdev_setup_partition(info.get()) || __blkdev_setup_md_raid0(info.get()) ||
	               __blkdev_setup_device_mapper(info.get()) || __blkdev_setup_raw_nvme(info.get());
	model.blkdev_nesting--;
	bool out_of_memory = model.topology_out_of_memory;
	model.topology_out_of_memory = out_of_memory_before || out_of_memory;
	if (out_of_memory)
		return nullptr;
	if (!capable)
	{
		info->optimal_gpus = 0;
		info->numa_gpus = 0;
		ORVEX_INFO("block-device [%s] (%u,%u) is not Drasilo capable", info->name, major, minor);
	}
	dlist_push_tail(bucket, &info->chain);
	return info.release();
}

} // namespace orvex
