// How the topology recognises and reads what sysfs and procfs hold, side by
// side: the names of directory entries (PCI functions, root buses, NVMe
// controllers, HCAs, md and device-mapper members), PCI addresses, the NVIDIA
// driver's information file, device attributes and CPU affinity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/platform_root.h"
#include "pcie/topology.h"

namespace orvex {

// --- PCI addresses ---------------------------------------------------------
struct PciAddress
{
	unsigned int domain, bus, device;
	int function;
};

// domain:bus:device.function as nvidia-fs and the NVIDIA driver write it
// ("%x:%02x:%02x.%d").
bool parse_pci_address(const char *text, PciAddress *addr) noexcept;
// A directory entry that is a PCI function: the same form with nothing else
// in it (no port-service suffix after the function, no other separators).
bool parse_pci_address_name(const char *name, PciAddress *addr) noexcept;
// An NVMe controller's address file or device link ("%x:%x:%x.%d").
bool parse_nvme_address(const char *text, PciAddress *addr) noexcept;
// "pciDDDD:BB": a root bus.
bool parse_root_complex_name(const char *name, unsigned int *domain, unsigned int *bus) noexcept;
// "major:minor" of a block device's dev file or /sys/dev/block entry.
bool parse_dev_numbers(const char *text, unsigned int *major, unsigned int *minor) noexcept;

PciAddress address_of(const PcieDevice *node) noexcept;
void set_address(PcieDevice *node, const PciAddress &addr) noexcept;
bool has_address(const PcieDevice *node, const PciAddress &addr) noexcept;

// --- names of directory entries -------------------------------------------
// NVMe controllers are "nvme" and a number.  Below a PCI function's nvme/
// directory, which holds nothing else, the number may be missing; nvidia-fs
// peers take any name that begins with "nvme".
bool is_nvme_controller(const char *name) noexcept;
bool is_function_nvme_entry(const char *name) noexcept;
bool is_peer_nvme_entry(const char *name) noexcept;
// InfiniBand devices of a PCI function begin with "mlx"; nvidia-fs peers
// with "mlx" and a digit.
bool is_function_hca_entry(const char *name) noexcept;
bool is_peer_hca_entry(const char *name) noexcept;
// Members of an md volume (md/rdN) and of a device-mapper volume (slaves/).
bool is_md_member(const char *name) noexcept;
bool is_dm_slave(const char *name) noexcept;

// --- the NVIDIA driver's information file ---------------------------------
struct GpuInformation
{
	char model[sizeof(PcieDevice::u.gpu.name)];
	char uuid[4096]; // whole: the GPU's index is handed out by it
	bool has_model;
	bool has_uuid;
};

template <size_t N>
bool gpu_information_path(PlatformPathBuf<N> &path, const PciAddress &addr) noexcept
{
	return ORVEX_PLATFORM_PATH(path, "/proc/driver/nvidia/gpus/%04x:%02x:%02x.%d/information",
	                           addr.domain, addr.bus, addr.device, addr.function);
}

// One line of the file: "Model:" and "GPU UUID:" at its start give the model
// and the UUID, trimmed; the last such line of each counts.
void take_gpu_information_line(char *line, GpuInformation *info) noexcept;
// Stores the GPU's index, model and UUID in the node.
void set_gpu_identity(PcieDevice *gpu, int32_t dindex, const GpuInformation &info) noexcept;

// --- attributes -------------------------------------------------------------
// The attributes of the node's NVMe controller or HCA, read below the entry
// of that name in the (rooted) class directory that lists it; unreadable
// ones leave their fields empty.  The entry is named whole: the node keeps
// its name cut to the field, and a cut name would lead to another entry.
void read_nvme_attributes(PcieDevice *node, const char *class_dir, const char *entry) noexcept;
void read_hca_attributes(PcieDevice *node, const char *class_dir, const char *entry) noexcept;

// Whether two nodes hang off the same NUMA node: both have a CPU-affinity
// text and the texts are equal.
bool same_cpu_affinity(const PcieDevice *a, const PcieDevice *b) noexcept;

} // namespace orvex
