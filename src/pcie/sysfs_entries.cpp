// The rules by which sysfs and procfs entries are recognised and read, kept
// in one place so that every discovery applies the same ones.
#include "pcie/sysfs_entries.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvex {

namespace {

// `prefix` followed by a non-empty decimal number.
bool has_number_after(const char *text, const char *prefix) noexcept
{
	// The prefix must match exactly, and only the text after it is tested as a decimal number:
	// "nvme12" passes and "nvmex1" does not.
	size_t len = strlen(prefix);
	return strncmp(text, prefix, len) == 0 && is_decimal_text(text + len);
}

} // namespace

bool parse_pci_address(const char *text, PciAddress *addr) noexcept
{
	// In sscanf "%02x" limits bus and device to at most two digits; text after the function number
	// is ignored, so "0000:3b:00.0" and "0000:3b:00.0x" both give four fields.
	return sscanf(text, "%x:%02x:%02x.%d", &addr->domain, &addr->bus, &addr->device,
	              &addr->function) == 4;
}

// Hexadecimal digits up to the '.', exactly the separators ':' ':' '.', and
// decimal digits after it.
bool parse_pci_address_name(const char *name, PciAddress *addr) noexcept
{
	static const char separators[] = {':', ':', '.'};
	int nsep = 0;
	const char *p = name;
	// An empty name has no separators and is rejected at once.
	if (*p == '\0')
		return false;
	// Before the third separator only hex digits or the next expected separator may appear; after
	// the '.', only decimal digits. "0000:3b:00.0" passes, while "0000:3b:00.0:pcie001" fails at
	// the ':' that follows the function.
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
	// The walk admits empty fields such as "::.", which sscanf then rejects because a conversion
	// fails.
	return nsep == 3 && parse_pci_address(name, addr);
}

bool parse_nvme_address(const char *text, PciAddress *addr) noexcept
{
	// Unlike parse_pci_address, no field widths are set, so each field takes as many hex digits as
	// follow.
	return sscanf(text, "%x:%x:%x.%d", &addr->domain, &addr->bus, &addr->device, &addr->function) ==
	       4;
}

// Any domain width the kernel writes (Intel VMD and large systems use
// domains above ffff).
bool parse_root_complex_name(const char *name, unsigned int *domain, unsigned int *bus) noexcept
{
	if (strncmp(name, "pci", 3) != 0)
		return false;
	const char *p = name + 3;
	size_t ndomain = strspn(p, "0123456789abcdefABCDEF");
	// One to eight hex digits keep the domain within 32 bits for strtoul: "pci10000:e0" gives
	// domain 0x10000 and bus 0xe0.
	if (ndomain == 0 || ndomain > 8 || p[ndomain] != ':')
		return false;
	const char *b = p + ndomain + 1;
	size_t nbus = strspn(b, "0123456789abcdefABCDEF");
	// The bus is one or two hex digits ending the name, so "pci0000:00" passes while
	// "pci0000:00:01" does not.
	if (nbus == 0 || nbus > 2 || b[nbus] != '\0')
		return false;
	*domain = static_cast<unsigned int>(strtoul(p, nullptr, 16));
	*bus = static_cast<unsigned int>(strtoul(b, nullptr, 16));
	return true;
}

bool parse_dev_numbers(const char *text, unsigned int *major, unsigned int *minor) noexcept
{
	return sscanf(text, "%u:%u", major, minor) == 2;
}

PciAddress address_of(const PcieDevice *node) noexcept
{
	return {node->domain, node->bus, node->device, node->function};
}

void set_address(PcieDevice *node, const PciAddress &addr) noexcept
{
	node->domain = addr.domain;
	node->bus = addr.bus;
	node->device = addr.device;
	node->function = addr.function;
}

bool has_address(const PcieDevice *node, const PciAddress &addr) noexcept
{
	return node->domain == addr.domain && node->bus == addr.bus && node->device == addr.device &&
	       node->function == addr.function;
}

bool is_nvme_controller(const char *name) noexcept
{
	return has_number_after(name, "nvme");
}

bool is_function_nvme_entry(const char *name) noexcept
{
	// A bare "nvme" is accepted here, but is_nvme_controller alone rejects it.
	return strcmp(name, "nvme") == 0 || is_nvme_controller(name);
}

bool is_peer_nvme_entry(const char *name) noexcept
{
	return strncmp(name, "nvme", 4) == 0;
}

bool is_function_hca_entry(const char *name) noexcept
{
	return strncmp(name, "mlx", 3) == 0;
}

bool is_peer_hca_entry(const char *name) noexcept
{
	// name[3] is read only after three matching characters, so it is at worst the terminator,
	// which fails the digit test: "mlx5_0" passes and "mlx" does not.
	return strncmp(name, "mlx", 3) == 0 && name[3] >= '0' && name[3] <= '9';
}

bool is_md_member(const char *name) noexcept
{
	return has_number_after(name, "rd");
}

bool is_dm_slave(const char *name) noexcept
{
	// Every entry except "." and ".." and other names starting with '.' counts as a member.
	return name[0] != '.';
}

void take_gpu_information_line(char *line, GpuInformation *info) noexcept
{
	// The prefixes are case-sensitive and must start the line; a later matching line overwrites
	// the earlier value.
	if (strncmp(line, "Model:", 6) == 0)
	{
		copy_text(info->model, sizeof(info->model), trim_text(line + 6));
		info->has_model = true;
	}
	else if (strncmp(line, "GPU UUID:", 9) == 0)
	{
		copy_text(info->uuid, sizeof(info->uuid), trim_text(line + 9));
		info->has_uuid = true;
	}
}

void set_gpu_identity(PcieDevice *gpu, int32_t dindex, const GpuInformation &info) noexcept
{
	// The index is stored unchecked; register_gpu decides whether it fits in a GPU set.
	gpu->u.gpu.dindex = dindex;
	copy_text(gpu->u.gpu.name, sizeof(gpu->u.gpu.name), info.model);
	copy_text(gpu->u.gpu.uuid, sizeof(gpu->u.gpu.uuid), info.uuid);
}

void read_nvme_attributes(PcieDevice *node, const char *class_dir, const char *entry) noexcept
{
	auto &nvme = node->u.nvme;
	read_attribute(nvme.model, sizeof(nvme.model), "%s/%s/model", class_dir, entry);
	read_attribute(nvme.serial, sizeof(nvme.serial), "%s/%s/serial", class_dir, entry);
	read_attribute(nvme.firmware, sizeof(nvme.firmware), "%s/%s/firmware_rev", class_dir, entry);
}

void read_hca_attributes(PcieDevice *node, const char *class_dir, const char *entry) noexcept
{
	auto &hca = node->u.hca;
	read_attribute(hca.hca_type, sizeof(hca.hca_type), "%s/%s/hca_type", class_dir, entry);
	read_attribute(hca.node_guid, sizeof(hca.node_guid), "%s/%s/node_guid", class_dir, entry);
}

bool same_cpu_affinity(const PcieDevice *a, const PcieDevice *b) noexcept
{
	// A missing affinity on either node gives false, even when both are missing.
	return a->cpu_affinity && b->cpu_affinity && strcmp(a->cpu_affinity, b->cpu_affinity) == 0;
}

} // namespace orvex
