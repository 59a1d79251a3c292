// Builds the GPU and storage lists from the nvidia-fs peer-distance table,
// with the distances and GPU sets that the driver measured.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "misc/ereport.h"
#include "pcie/sysfs_entries.h"
#include "pcie/topology.h"

namespace orvex {

namespace {

// Rows and GPU information lines are read into buffers of this size; fgets splits a longer line,
// and each piece is then handled as a line of its own.
constexpr size_t kLineSize = 2048;
// A table row has exactly nine fields: the GPU's address (0), the peer's address (1), the distance
// (3) and the peer's class (8) are used.
constexpr int kPeerDistanceFields = 9;

// The whole field must be the number: hexadecimal after "0x", else decimal.
bool parse_distance(const char *field, int32_t *distance) noexcept
{
	// Example: "0x1f" is read in base 16 as 31, "12" in base 10 as 12, and "0x" alone leaves an
	// empty field and is refused.
	int base = 10;
	if (strncmp(field, "0x", 2) == 0)
	{
		field += 2;
		base = 16;
	}
	// strtol would take a sign or a second "0x" after the prefix.
	if (*field == '\0' || (base == 16 && field[strspn(field, "0123456789abcdefABCDEF")] != '\0'))
		return false;
	char *end;
	// errno is cleared so that an ERANGE from strtol is told apart from a value left by an earlier
	// call.
	errno = 0;
	long value = strtol(field, &end, base);
	// long may be wider than int32_t, so a value in range for strtol can still be refused here.
	if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
		return false;
	*distance = static_cast<int32_t>(value);
	return true;
}

// The CPU-affinity text of the bus the device sits on; nullptr when the path does not fit its
// buffer.
const char *bus_cpu_affinity(const PciAddress &addr) noexcept
{
	PlatformPathBuf<512> path;
	if (!ORVEX_PLATFORM_PATH(path, "/sys/class/pci_bus/%04x:%02x/cpuaffinity", addr.domain,
	                         addr.bus))
		return nullptr;
	return sysfs_read_line(path.str);
}

PcieDevice *make_storage_node(const char *dirname, const char *entry, char kind,
                              const PciAddress &addr) noexcept
{
	// The affinity text goes in at allocation; same_cpu_affinity later compares the devices by it.
	PcieDevice *node = alloc_pcie_device(bus_cpu_affinity(addr));
	if (!node)
		return nullptr;
	set_address(node, addr);
	node->pci_kind = kind;
	// The node is returned unlinked; the caller puts it on the storage list only once it is the
	// single match.
	node->depth = -1;
	copy_text(node->u.nvme.name, sizeof(node->u.nvme.name), entry);
	if (kind == PCIDEV_KIND__NVME)
		read_nvme_attributes(node, dirname, entry);
	else
		read_hca_attributes(node, dirname, entry);
	return node;
}

void release_device_list(DListNode *list) noexcept
{
	ORVEX_DLIST_FOREACH(iter, next, list)
		__sysfs_release_pcie_subtree(device_of_chain(iter));
}

// One row of the table; false when it is malformed.  A row that names a
// GPU and a peer both found counts in *usable.
bool apply_peer_distance_row(char *line, int *usable) noexcept
{
	char *fields[kPeerDistanceFields];
	int nfields = 0;
	char *save = nullptr;
	for (char *tok = strtok_r(line, " \t", &save); tok; tok = strtok_r(nullptr, " \t", &save))
	{
		// A tenth token makes the row malformed rather than writing past fields.
		if (nfields == kPeerDistanceFields)
			return false;
		fields[nfields++] = trim_text(tok);
	}
	if (nfields != kPeerDistanceFields)
		return false;

	int32_t distance;
	if (!parse_distance(fields[3], &distance))
		return false;

	// Both lookups may create and register a device as a side effect, even when the row is then
	// skipped.
	PcieDevice *gpu = __nvidia_driver_lookup_gpu(fields[0]);
	PcieDevice *peer = __nvidia_driver_lookup_nvme(fields[1], fields[8]);
	GpuMask bit = gpu ? gpu_bit(gpu->u.gpu.dindex) : 0;
	// A GPU whose index no set can hold, or a peer that could not be found, leaves the row
	// well-formed but not usable.
	if (bit == 0 || !peer)
		return true;
	++*usable;
	// A negative distance means no row has reached this peer yet. Example: GPU0 at 4 gives
	// distance 4 and set {0}; GPU1 at 2 gives 2 and {1}; GPU2 at 2 gives {1,2}.
	if (peer->distance < 0 || distance < peer->distance)
	{
		peer->distance = distance;
		peer->optimal_gpus = bit;
	}
	else if (distance == peer->distance)
		peer->optimal_gpus |= bit;
	if (same_cpu_affinity(gpu, peer))
		peer->numa_gpus |= bit;
	return true;
}

} // namespace

bool nvidia_driver_read_pcie_devices() noexcept
{
	// The buffer is sized to this one path, with room for the root added by PlatformPathBuf.
	PlatformPathBuf<sizeof("/proc/driver/nvidia-fs/peer_distance")> path;
	if (ORVEX_PLATFORM_PATH(path, "/proc/driver/nvidia-fs/peer_distance"))
	{
		UniqueFile f(open_sysfs_file(path.str));
		if (f)
		{
			char line[kLineSize];
			bool well_formed = true;
			int usable = 0;
			// The first line is a header and is skipped; reading stops at the first malformed row.
			if (fgets(line, sizeof(line), f.get()))
			{
				while (well_formed && fgets(line, sizeof(line), f.get()))
					well_formed = apply_peer_distance_row(line, &usable);
			}
			// A table without one usable row (a header alone, say) hides
			// the GPUs that sysfs may show.
			if (well_formed && usable > 0)
				return true;
		}
	}
	// Every failure path ends here: the devices found so far are freed, so the discovery that
	// replaces this table starts from empty lists.
	release_device_list(&topology().pcie_nvme_list);
	release_device_list(&topology().pcie_gpu_list);
	// The GPUs of a discarded table must not stay in the "system" policy's
	// set: the discovery that replaces it decides which GPUs exist.
	topology().system_gpus = 0;
	return false;
}

} // namespace orvex

using namespace orvex;

ORVEX_EXPORT PcieDevice *__nvidia_driver_lookup_gpu(const char *pci_addr)
{
	// Returns the listed GPU at this address if there is one; otherwise it builds one from the
	// driver's information file and registers it.
	orvex::ReportScope report_scope;
	PciAddress addr;
	if (!pci_addr || !parse_pci_address(pci_addr, &addr))
	{
		ORVEX_ERROR("PCI-ID (%s) is not valid", pci_addr ? pci_addr : "(null)");
		return nullptr;
	}
	ORVEX_DLIST_FOREACH(iter, next, &topology().pcie_gpu_list)
	{
		PcieDevice *gpu = device_of_chain(iter);
		if (has_address(gpu, addr))
			return gpu;
	}

	PlatformPathBuf<512> path;
	UniqueFile f;
	if (gpu_information_path(path, addr))
		f.reset(open_sysfs_file(path.str));
	else
		errno = ENAMETOOLONG;
	if (!f)
	{
		ORVEX_ERROR("unable to open '%s': %m", path.str);
		return nullptr;
	}
	// The prefixes must stand at the very start of a line here.
	char line[kLineSize];
	GpuInformation info = {};
	while (fgets(line, sizeof(line), f.get()))
		take_gpu_information_line(line, &info);
	if (!info.has_model || !info.has_uuid)
	{
		ORVEX_ERROR("GPU-Name/UUID are unavailable at (%s)\n", pci_addr);
		return nullptr;
	}
	int32_t dindex = gpu_index_of(info.uuid);
	// A negative index fails without a message of its own here.
	if (dindex < 0)
		return nullptr;
	PcieDevice *gpu = alloc_pcie_device(bus_cpu_affinity(addr));
	if (!gpu)
	{
		ORVEX_ERROR("out of memory");
		return nullptr;
	}
	set_address(gpu, addr);
	gpu->depth = -1;
	gpu->pci_kind = PCIDEV_KIND__GPU;
	set_gpu_identity(gpu, dindex, info);
	register_gpu(gpu);
	return gpu;
}

ORVEX_EXPORT PcieDevice *__nvidia_driver_lookup_nvme(const char *pci_addr, const char *pci_class)
{
	orvex::ReportScope report_scope;
	PciAddress addr;
	if (!pci_addr || !parse_pci_address(pci_addr, &addr))
	{
		ORVEX_ERROR("PCI-ID (%s) is not valid", pci_addr ? pci_addr : "(null)");
		return nullptr;
	}
	if (!pci_class)
		pci_class = "(null)";
	// The cached search matches address and kind together, so the same address under another class
	// is never taken for this one.
	char kind = strcmp(pci_class, "nvme") == 0      ? PCIDEV_KIND__NVME
	            : strcmp(pci_class, "network") == 0 ? PCIDEV_KIND__HCA
	                                                : PCIDEV_KIND__UNKNOWN;
	ORVEX_DLIST_FOREACH(iter, next, &topology().pcie_nvme_list)
	{
		PcieDevice *node = device_of_chain(iter);
		if (has_address(node, addr) && node->pci_kind == kind)
			return node;
	}
	// An unknown class is refused before any sysfs directory is read.
	if (kind == PCIDEV_KIND__UNKNOWN)
	{
		ORVEX_ERROR("unknown class of the storage ('%s') from nvidia-fs", pci_class);
		return nullptr;
	}

	PlatformPathBuf<512> dirname;
	if (!ORVEX_PLATFORM_PATH(dirname, "/sys/class/pci_bus/%04x:%02x/device/%04x:%02x:%02x.%d/%s",
	                         addr.domain, addr.bus, addr.domain, addr.bus, addr.device,
	                         addr.function, kind == PCIDEV_KIND__NVME ? "nvme" : "infiniband"))
		return nullptr;
	UniqueDir d(open_sysfs_dir(dirname.str));
	if (!d)
		return nullptr;
	const char *label = kind == PCIDEV_KIND__NVME ? "NVME" : "HCA";
	PcieDevice *node = nullptr;
	while (const dirent *ent = readdir(d.get()))
	{
		const char *name = ent->d_name;
		if (!(kind == PCIDEV_KIND__NVME ? is_peer_nvme_entry(name) : is_peer_hca_entry(name)))
			continue;
		// Exactly one matching entry is expected; a second frees the first node and fails the
		// whole lookup.
		if (node)
		{
			ORVEX_ERROR("two or more %ss found at %04x:%02x:%02x.%d\n", label,
			            addr.domain, addr.bus, addr.device, addr.function);
			__sysfs_release_pcie_subtree(node);
			return nullptr;
		}
		node = make_storage_node(dirname.str, name, kind, addr);
		if (!node)
		{
			ORVEX_ERROR("out of memory");
			return nullptr;
		}
	}
	if (!node)
	{
		ORVEX_ERROR("no %s device found at %04x:%02x:%02x.%d", label,
		            addr.domain, addr.bus, addr.device, addr.function);
		return nullptr;
	}
	// The node joins the list only after the scan, so a failed lookup never leaves a node behind
	// on it.
	dlist_push_tail(&topology().pcie_nvme_list, &node->chain);
	return node;
}
