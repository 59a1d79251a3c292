// Builds the PCIe forest from /sys/devices: one tree per root complex,
// keeping only GPUs, NVMe controllers, InfiniBand HCAs and the bridges that
// lead to them.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>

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
	DirCloser d{opendir(path)};
	if (!d.dir)
		return false;
	while (const dirent *ent = readdir(d.dir))
	{
		if (accept(ent->d_name))
		{
			copy_text(name, size, ent->d_name);
			return true;
		}
	}
	return false;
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

void __sysfs_read_pcie_subtree(PcieDevice *parent, const char *dirname) noexcept
{
	DirCloser d{opendir(dirname)};
	if (!d.dir)
		return;
	while (const dirent *ent = readdir(d.dir))
	{
		PcieDevice address{};
		if (!parse_pci_address_name(ent->d_name, &address))
			continue;
		PcieDevice *node = alloc_pcie_device(parent->cpu_affinity);
		if (!node)
		{
			ORVEX_ERROR("out of memory\n");
			return;
		}
		node->domain = address.domain;
		node->bus = address.bus;
		node->device = address.device;
		node->function = address.function;
		node->parent = parent;
		node->depth = parent->depth + 1;

		char path[PATH_MAX + kPlatformRootMax];
		bool path_fits = platform_path_fits(snprintf(path, sizeof(path), "%s/%s", dirname, ent->d_name),
		                                    sizeof(path));
		if (__sysfs_read_pcie_gpu(node))
		{
			node->pci_kind = PCIDEV_KIND__GPU;
			register_gpu(node);
		}
		else if (path_fits && __sysfs_read_pcie_nvme(node, path))
		{
			node->pci_kind = PCIDEV_KIND__NVME;
			dlist_push_tail(&pcie_nvme_list, &node->chain);
		}
		else if (path_fits && __sysfs_read_pcie_hca(node, path))
		{
			node->pci_kind = PCIDEV_KIND__HCA;
			dlist_push_tail(&pcie_nvme_list, &node->chain);
		}
		if (path_fits)
			__sysfs_read_pcie_subtree(node, path);

		if (node->pci_kind == PCIDEV_KIND__UNKNOWN && dlist_is_empty(&node->children))
			__sysfs_release_pcie_subtree(node);
		else
			dlist_push_tail(&parent->children, &node->siblings);
	}
}

void sysfs_read_pcie_root_complex() noexcept
{
	PlatformPathBuf<sizeof("/sys/devices")> base;
	if (!PCIE_PLATFORM_PATH(base, "/sys/devices"))
		return;
	DirCloser d{opendir(base.str)};
	if (!d.dir)
		return;
	while (const dirent *ent = readdir(d.dir))
	{
		unsigned int domain, bus;
		if (sscanf(ent->d_name, "pci%04x:%02x", &domain, &bus) != 2)
			continue;

		PlatformPathBuf<512> affinity_path;
		const char *affinity = nullptr;
		if (PCIE_PLATFORM_PATH(affinity_path, "/sys/devices/%s/pci_bus/%04x:%02x/cpuaffinity",
		                       ent->d_name, domain, bus))
			affinity = sysfs_read_line(affinity_path.str);

		PcieDevice *root = alloc_pcie_device(affinity);
		if (!root)
		{
			ORVEX_ERROR("out of memory");
			return;
		}
		root->domain = domain;
		root->bus = bus;

		PlatformPathBuf<PATH_MAX> path;
		if (PCIE_PLATFORM_PATH(path, "/sys/devices/%s", ent->d_name))
			__sysfs_read_pcie_subtree(root, path.str);
		if (dlist_is_empty(&root->children))
			__sysfs_release_pcie_subtree(root);
		else
			dlist_push_tail(&pcie_root_list, &root->siblings);
	}
}

} // namespace orvex
