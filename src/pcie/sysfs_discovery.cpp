// Builds the PCIe forest from /sys/devices: one tree per root complex,
// keeping only GPUs, NVMe controllers, InfiniBand HCAs and the bridges that
// lead to them.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "misc/ereport.h"
#include "pcie/sysfs_entries.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// A PCI function's class directory (nvme/, infiniband/) below its
// (rooted) device directory.
using ClassDir = PlatformPathBuf<PATH_MAX>;

bool class_dir_of(ClassDir *path, const char *dirname, const char *sub) noexcept
{
	return platform_path_fits(snprintf(path->str, path->limit(), "%s/%s", dirname, sub),
	                          path->limit());
}

// The first entry of a class directory whose name passes accept().
bool first_entry_of(const ClassDir &dir, char (&entry)[NAME_MAX + 1],
                    bool (*accept)(const char *)) noexcept
{
	UniqueDir d(open_sysfs_dir(dir.str));
	if (!d)
		return false;
	while (const dirent *ent = readdir(d.get()))
	{
		if (accept(ent->d_name))
		{
			copy_text(entry, sizeof(entry), ent->d_name);
			return true;
		}
	}
	return false;
}

// Device directories are real ones: a link named like a device can lead
// back up the tree, and following it would make the walk endless.
bool is_link(DIR *dir, const dirent *ent) noexcept
{
	if (ent->d_type != DT_UNKNOWN)
		return ent->d_type == DT_LNK;
	struct stat st;
	return fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
}

} // namespace

bool __sysfs_read_pcie_gpu(PcieDevice *node) noexcept
{
	PlatformPathBuf<240> path;
	if (!gpu_information_path(path, address_of(node)))
		return false;
	char text[4096];
	if (!read_small_file(path.str, text, sizeof(text)))
		return false;
	// Lines are taken trimmed here: a prefix after blanks counts.
	GpuInformation info = {};
	char *save = nullptr;
	for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
		take_gpu_information_line(trim_text(line), &info);
	if (!info.has_model || !info.has_uuid)
		return false;
	int32_t dindex = gpu_index_of(info.uuid);
	if (dindex < 0)
		return false;
	set_gpu_identity(node, dindex, info);
	ORVEX_INFO("GPU%d [%s] uuid=%s at %04x:%02x:%02x.%d", dindex, node->u.gpu.name,
	           node->u.gpu.uuid, node->domain, node->bus, node->device, node->function);
	return true;
}

bool __sysfs_read_pcie_nvme(PcieDevice *node, const char *dirname) noexcept
{
	auto &nvme = node->u.nvme;
	ClassDir dir;
	char entry[NAME_MAX + 1];
	if (!class_dir_of(&dir, dirname, "nvme") || !first_entry_of(dir, entry, is_function_nvme_entry))
		return false;
	copy_text(nvme.name, sizeof(nvme.name), entry);
	read_nvme_attributes(node, dir.str, entry);
	ORVEX_INFO("nvme-device [%s] model=%s serial=%s firmware=%s at %04x:%02x:%02x.%d",
	           nvme.name, nvme.model, nvme.serial, nvme.firmware,
	           node->domain, node->bus, node->device, node->function);
	return true;
}

bool __sysfs_read_pcie_hca(PcieDevice *node, const char *dirname) noexcept
{
	auto &hca = node->u.hca;
	ClassDir dir;
	char entry[NAME_MAX + 1];
	if (!class_dir_of(&dir, dirname, "infiniband") ||
	    !first_entry_of(dir, entry, is_function_hca_entry))
		return false;
	copy_text(hca.name, sizeof(hca.name), entry);
	read_hca_attributes(node, dir.str, entry);
	ORVEX_INFO("hca-device [%s] hca_type=%s node_guid=%s at %04x:%02x:%02x.%d",
	           hca.name, hca.hca_type, hca.node_guid,
	           node->domain, node->bus, node->device, node->function);
	return true;
}

namespace {

// The path of the directory being read, grown by one name per level and cut
// back after it: one heap buffer for the whole walk, so that a deep (or
// corrupt, or looping) tree costs the stack no path per level.
struct WalkPath
{
	char str[sizeof(PlatformPathBuf<PATH_MAX>::str)];
	size_t len;

	bool push(const char *name) noexcept
	{
		int n = snprintf(str + len, sizeof(str) - len, "/%s", name);
		if (!platform_path_fits(n, sizeof(str) - len))
		{
			str[len] = '\0';
			return false;
		}
		len += static_cast<size_t>(n);
		return true;
	}
	void cut(size_t to) noexcept
	{
		len = to;
		str[len] = '\0';
	}
	void reset(const char *text) noexcept
	{
		copy_text(str, sizeof(str), text);
		len = strlen(str);
	}
};

UniqueMemory<WalkPath> new_walk_path(const char *dirname) noexcept
{
	UniqueMemory<WalkPath> path(static_cast<WalkPath *>(malloc(sizeof(WalkPath))));
	if (!path)
	{
		ORVEX_ERROR("out of memory");
		topology().topology_out_of_memory = true;
		return nullptr;
	}
	path->reset(dirname);
	return path;
}

// Kept out of line: the recognisers' buffers must not become part of every
// level's frame.
[[gnu::noinline]] void classify(PcieDevice *node, const char *path, bool path_fits) noexcept
{
	if (__sysfs_read_pcie_gpu(node))
	{
		node->pci_kind = PCIDEV_KIND__GPU;
		register_gpu(node);
	}
	else if (path_fits && __sysfs_read_pcie_nvme(node, path))
	{
		node->pci_kind = PCIDEV_KIND__NVME;
		dlist_push_tail(&topology().pcie_nvme_list, &node->chain);
	}
	else if (path_fits && __sysfs_read_pcie_hca(node, path))
	{
		node->pci_kind = PCIDEV_KIND__HCA;
		dlist_push_tail(&topology().pcie_nvme_list, &node->chain);
	}
}

void read_subtree(PcieDevice *parent, WalkPath *path) noexcept
{
	UniqueDir d(open_sysfs_dir(path->str));
	if (!d)
		return;
	size_t dir_len = path->len;
	while (const dirent *ent = readdir(d.get()))
	{
		PciAddress address;
		if (!parse_pci_address_name(ent->d_name, &address) || is_link(d.get(), ent))
			continue;
		PcieDevice *node = alloc_pcie_device(parent->cpu_affinity);
		if (!node)
		{
			ORVEX_ERROR_AS("__sysfs_read_pcie_subtree", "out of memory\n");
			return;
		}
		set_address(node, address);
		node->parent = parent;
		node->depth = parent->depth + 1;

		bool path_fits = path->push(ent->d_name);
		classify(node, path->str, path_fits);
		if (path_fits)
			read_subtree(node, path);
		path->cut(dir_len);

		if (node->pci_kind == PCIDEV_KIND__UNKNOWN && dlist_is_empty(&node->children))
			__sysfs_release_pcie_subtree(node);
		else
			dlist_push_tail(&parent->children, &node->siblings);
	}
}

bool root_complex_known(unsigned int domain, unsigned int bus) noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, &topology().pcie_root_list)
	{
		const PcieDevice *root = device_of_siblings(iter);
		if (root->domain == domain && root->bus == bus)
			return true;
	}
	return false;
}

// Reads the root complex whose (rooted) directory path holds; false when
// memory ran out, which ends the scan.
bool read_root_complex(WalkPath *path, unsigned int domain, unsigned int bus) noexcept
{
	size_t dir_len = path->len;
	char bus_name[32];
	snprintf(bus_name, sizeof(bus_name), "pci_bus/%04x:%02x/cpuaffinity", domain, bus);
	const char *affinity = path->push(bus_name) ? sysfs_read_line(path->str) : nullptr;
	path->cut(dir_len);

	PcieDevice *root = alloc_pcie_device(affinity);
	if (!root)
	{
		ORVEX_ERROR_AS("sysfs_read_pcie_root_complex", "out of memory");
		return false;
	}
	root->domain = domain;
	root->bus = bus;
	read_subtree(root, path);
	if (dlist_is_empty(&root->children))
		__sysfs_release_pcie_subtree(root);
	else
		dlist_push_tail(&topology().pcie_root_list, &root->siblings);
	return true;
}

// Root buses that are not directly under /sys/devices (Hyper-V's vPCI
// buses sit below the VMBus device, for one): every bus is listed in
// /sys/class/pci_bus and every function in /sys/bus/pci/devices, and the
// directory a root bus's links lead to is its root complex.  `hop` is the
// path from a listed entry to that directory's candidate.
bool read_root_complexes_listed_in(const char *listing, const char *hop, WalkPath *path) noexcept
{
	PlatformPathBuf<64> dir, devices;
	if (!ORVEX_PLATFORM_PATH(dir, "%s", listing) || !ORVEX_PLATFORM_PATH(devices, "/sys/devices"))
		return true;
	UniqueString owned_devices(realpath(devices.str, nullptr));
	// Only directories inside the platform root count.
	UniqueString owned_root(realpath(platform_root_length() ? platform_root() : "/", nullptr));
	const char *real_devices = owned_devices.get(), *real_root = owned_root.get();
	UniqueDir d(real_devices && real_root ? open_sysfs_dir(dir.str) : nullptr);
	bool more = true;
	while (more && d)
	{
		const dirent *ent = readdir(d.get());
		if (!ent)
			break;
		path->reset(dir.str);
		if (ent->d_name[0] == '.' || !path->push(ent->d_name) || !path->push(hop))
			continue;
		UniqueString owned_real(realpath(path->str, nullptr));
		const char *real = owned_real.get();
		if (!real)
			continue;
		const char *slash = strrchr(real, '/');
		size_t root_len = strcmp(real_root, "/") == 0 ? 0 : strlen(real_root);
		unsigned int domain, bus;
		bool candidate = strncmp(real, real_root, root_len) == 0 && real[root_len] == '/' &&
		                 parse_root_complex_name(slash + 1, &domain, &bus) &&
		                 !(static_cast<size_t>(slash - real) == strlen(real_devices) &&
		                   strncmp(real, real_devices, strlen(real_devices)) == 0) &&
		                 !root_complex_known(domain, bus);
		if (!candidate)
			continue;
		path->reset(real);
		owned_real.reset();
		more = read_root_complex(path, domain, bus);
	}
	return more;
}

} // namespace

void __sysfs_read_pcie_subtree(PcieDevice *parent, const char *dirname) noexcept
{
	UniqueMemory<WalkPath> path = new_walk_path(dirname);
	if (path)
		read_subtree(parent, path.get());
}

void sysfs_read_pcie_root_complex() noexcept
{
	PlatformPathBuf<sizeof("/sys/devices")> base;
	if (!ORVEX_PLATFORM_PATH(base, "/sys/devices"))
		return;
	UniqueMemory<WalkPath> owned_path = new_walk_path(base.str);
	WalkPath *path = owned_path.get();
	if (!path)
		return;
	bool more = true;
	{
		UniqueDir d(open_sysfs_dir(base.str));
		while (more && d)
		{
			const dirent *ent = readdir(d.get());
			if (!ent)
				break;
			unsigned int domain, bus;
			if (!parse_root_complex_name(ent->d_name, &domain, &bus))
				continue;
			path->reset(base.str);
			if (path->push(ent->d_name))
				more = read_root_complex(path, domain, bus);
		}
	}
	if (more)
		more = read_root_complexes_listed_in("/sys/class/pci_bus", "device", path);
	if (more)
		read_root_complexes_listed_in("/sys/bus/pci/devices", "..", path);
}

} // namespace orvex
