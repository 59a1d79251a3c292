// Builds the PCIe forest from /sys/devices: one tree per root complex,
// keeping only GPUs, NVMe controllers, InfiniBand HCAs and the bridges that
// lead to them.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "misc/ereport.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// domain:bus:device.function with hexadecimal digits up to the '.', exactly
// the separators ':' ':' '.', and decimal digits after it.
bool parse_pci_address_name(const char *name, PcieDevice *node) noexcept
{
	static const char separators[] = {':', ':', '.'};
	int nsep = 0;
	const char *p = name;
	if (*p == '\0')
		return false;
	for (; *p; p++)
	{
		if (nsep < 3 && isxdigit(static_cast<unsigned char>(*p)))
			continue;
		if (nsep == 3 && isdigit(static_cast<unsigned char>(*p)))
			continue;
		if (nsep < 3 && *p == separators[nsep])
		{
			nsep++;
			continue;
		}
		return false;
	}
	if (nsep != 3)
		return false;
	unsigned int domain, bus, device;
	int function;
	if (sscanf(name, "%x:%02x:%02x.%d", &domain, &bus, &device, &function) != 4)
		return false;
	node->domain = domain;
	node->bus = bus;
	node->device = device;
	node->function = function;
	return true;
}

// Lines of an NVIDIA information file, trimmed; the last "Model:" and
// "GPU UUID:" lines count.
bool parse_gpu_information(char *text, char *model, size_t model_size,
                           char *uuid, size_t uuid_size) noexcept
{
	bool has_model = false, has_uuid = false;
	char *save = nullptr;
	for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
	{
		line = trim_text(line);
		if (strncmp(line, "Model:", 6) == 0)
		{
			copy_text(model, model_size, trim_text(line + 6));
			has_model = true;
		}
		else if (strncmp(line, "GPU UUID:", 9) == 0)
		{
			copy_text(uuid, uuid_size, trim_text(line + 9));
			has_uuid = true;
		}
	}
	return has_model && has_uuid;
}

// The first entry of dir/sub whose name passes accept(), copied to name.
template <typename Accept>
bool first_entry_of(const char *dir, const char *sub, char *name, size_t size, Accept accept) noexcept
{
	char path[PATH_MAX + kPlatformRootMax];
	if (!platform_path_fits(snprintf(path, sizeof(path), "%s/%s", dir, sub), sizeof(path)))
		return false;
	UniqueDir d(open_sysfs_dir(path));
	if (!d)
		return false;
	while (const dirent *ent = readdir(d.get()))
	{
		if (accept(ent->d_name))
		{
			copy_text(name, size, ent->d_name);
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
	if (!PCIE_PLATFORM_PATH(path, "/proc/driver/nvidia/gpus/%04x:%02x:%02x.%d/information",
	                        node->domain, node->bus, node->device, node->function))
		return false;
	char text[4096];
	if (!read_small_file(path.str, text, sizeof(text)))
		return false;
	char model[sizeof(node->u.gpu.name)];
	char uuid[4096];
	if (!parse_gpu_information(text, model, sizeof(model), uuid, sizeof(uuid)))
		return false;
	int32_t dindex = gpu_index_of(uuid);
	if (dindex < 0)
		return false;
	node->u.gpu.dindex = dindex;
	copy_text(node->u.gpu.name, sizeof(node->u.gpu.name), model);
	copy_text(node->u.gpu.uuid, sizeof(node->u.gpu.uuid), uuid);
	ORVEX_INFO("GPU%d [%s] uuid=%s at %04x:%02x:%02x.%d", dindex, node->u.gpu.name,
	           node->u.gpu.uuid, node->domain, node->bus, node->device, node->function);
	return true;
}

bool __sysfs_read_pcie_nvme(PcieDevice *node, const char *dirname) noexcept
{
	auto &nvme = node->u.nvme;
	if (!first_entry_of(dirname, "nvme", nvme.name, sizeof(nvme.name), [](const char *name) {
		    return strncmp(name, "nvme", 4) == 0 && (name[4] == '\0' || is_decimal_text(name + 4));
	    }))
		return false;
	read_attribute(nvme.model, sizeof(nvme.model), "%s/nvme/%s/model", dirname, nvme.name);
	read_attribute(nvme.serial, sizeof(nvme.serial), "%s/nvme/%s/serial", dirname, nvme.name);
	read_attribute(nvme.firmware, sizeof(nvme.firmware), "%s/nvme/%s/firmware_rev", dirname, nvme.name);
	ORVEX_INFO("nvme-device [%s] model=%s serial=%s firmware=%s at %04x:%02x:%02x.%d",
	           nvme.name, nvme.model, nvme.serial, nvme.firmware,
	           node->domain, node->bus, node->device, node->function);
	return true;
}

bool __sysfs_read_pcie_hca(PcieDevice *node, const char *dirname) noexcept
{
	auto &hca = node->u.hca;
	if (!first_entry_of(dirname, "infiniband", hca.name, sizeof(hca.name), [](const char *name) {
		    return strncmp(name, "mlx", 3) == 0;
	    }))
		return false;
	read_attribute(hca.hca_type, sizeof(hca.hca_type), "%s/infiniband/%s/hca_type", dirname, hca.name);
	read_attribute(hca.node_guid, sizeof(hca.node_guid), "%s/infiniband/%s/node_guid", dirname, hca.name);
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
	char str[PATH_MAX + kPlatformRootMax];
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

WalkPath *new_walk_path(const char *dirname) noexcept
{
	auto *path = static_cast<WalkPath *>(malloc(sizeof(WalkPath)));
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
		PcieDevice address;
		if (!parse_pci_address_name(ent->d_name, &address) || is_link(d.get(), ent))
			continue;
		PcieDevice *node = alloc_pcie_device(parent->cpu_affinity);
		if (!node)
		{
			ORVEX_ERROR_AS("__sysfs_read_pcie_subtree", "out of memory\n");
			return;
		}
		node->domain = address.domain;
		node->bus = address.bus;
		node->device = address.device;
		node->function = address.function;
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

// "pciDDDD:BB": a root bus, with a domain of any width the kernel writes
// (Intel VMD and large systems use domains above ffff).
bool parse_root_complex_name(const char *name, unsigned int *domain, unsigned int *bus) noexcept
{
	if (strncmp(name, "pci", 3) != 0)
		return false;
	const char *p = name + 3;
	size_t ndomain = strspn(p, "0123456789abcdefABCDEF");
	if (ndomain == 0 || ndomain > 8 || p[ndomain] != ':')
		return false;
	const char *b = p + ndomain + 1;
	size_t nbus = strspn(b, "0123456789abcdefABCDEF");
	if (nbus == 0 || nbus > 2 || b[nbus] != '\0')
		return false;
	*domain = static_cast<unsigned int>(strtoul(p, nullptr, 16));
	*bus = static_cast<unsigned int>(strtoul(b, nullptr, 16));
	return true;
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
	if (!PCIE_PLATFORM_PATH(dir, "%s", listing) || !PCIE_PLATFORM_PATH(devices, "/sys/devices"))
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
	WalkPath *path = new_walk_path(dirname);
	if (!path)
		return;
	read_subtree(parent, path);
	free(path);
}

void sysfs_read_pcie_root_complex() noexcept
{
	PlatformPathBuf<sizeof("/sys/devices")> base;
	if (!PCIE_PLATFORM_PATH(base, "/sys/devices"))
		return;
	WalkPath *path = new_walk_path(base.str);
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
	free(path);
}

} // namespace orvex
