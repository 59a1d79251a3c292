// The GPU-affinity model: PCIe device nodes, block-device records, manual
// directory entries, the process-wide lists that hold them, and the internal
// operations of the topology subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>

#include "misc/dlist.h"
#include "misc/owners.h"
#include "misc/platform_root.h"
#include "pcie/topology_model.h"

constexpr char PCIDEV_KIND__GPU = 'g';
constexpr char PCIDEV_KIND__NVME = 'n';
constexpr char PCIDEV_KIND__HCA = 'h';
constexpr char PCIDEV_KIND__UNKNOWN = '?';

// One node of the PCIe forest (or of the nvidia-fs lists, without a tree).
// Allocated zero-filled with calloc, so every list link starts out empty.
struct PcieDevice
{
	uint32_t domain;
	uint32_t bus;
	uint32_t device;
	int32_t function;
	char *cpu_affinity;
	PcieDevice *parent;
	orvex::DListNode siblings;
	orvex::DListNode children;
	int32_t depth;
	char pci_kind;
	orvex::DListNode chain;
	int32_t distance;
	GpuMask optimal_gpus;
	GpuMask numa_gpus;
	union
	{
		struct
		{
			int32_t dindex;
			char name[80];
			char uuid[48];
		} gpu;
		// NVMe and HCA names lie at the same place: storage-list readers take
		// the name without looking at the kind.
		struct
		{
			char name[48];
			char model[80];
			char serial[64];
			char firmware[64];
		} nvme;
		struct
		{
			char name[48];
			char hca_type[64];
			char node_guid[64];
		} hca;
	} u;
};

// One cached answer for a block device (major, minor).
struct BlkdevInfo
{
	orvex::DListNode chain;
	uint32_t major;
	uint32_t minor;
	GpuMask optimal_gpus;
	GpuMask numa_gpus;
	char name[]; // as long as needed
};

// One directory of the manual configuration.
struct ManualDirEntry
{
	orvex::DListNode chain;
	GpuMask optimal_gpus;
	uint64_t dir_len;
	char dir[]; // as long as needed, ends in '/'
};

namespace orvex {

inline PcieDevice *device_of_siblings(DListNode *n) noexcept
{
	return ORVEX_DLIST_ENTRY(n, PcieDevice, siblings);
}
inline PcieDevice *device_of_chain(DListNode *n) noexcept
{
	return ORVEX_DLIST_ENTRY(n, PcieDevice, chain);
}

// --- sysfs helpers and GPU indices ---------------------------------------
using orvex::UniqueDir;
using orvex::UniqueFile;

// Reads a file of at most size - 1 bytes into buf and terminates it; a read
// error leaves it empty.  False when the file cannot be opened.
bool read_small_file(const char *path, char *buf, size_t size) noexcept;
// opendir and fopen(path, "re") that tell out of memory (reported, and
// noted in topology_out_of_memory) from a directory or file that is absent.
DIR *open_sysfs_dir(const char *path) noexcept;
FILE *open_sysfs_file(const char *path) noexcept;
const char *sysfs_read_line(const char *path) noexcept;
// Copies the first line of the file at the (already rooted) path that fmt
// formats into field; an unreadable attribute leaves the field unchanged.
void read_attribute(char *field, size_t size, const char *fmt, ...) noexcept
	__attribute__((format(printf, 3, 4)));
void copy_text(char *dst, size_t size, const char *src) noexcept;
char *trim_text(char *text) noexcept;
bool is_decimal_text(const char *text) noexcept;
// The index of the GPU with this UUID from the model's registry; -1
// (reported, and noted in topology_out_of_memory) when memory runs out.
int32_t gpu_index_of(const char *uuid) noexcept;
// The GpuMask bit of a GPU index; 0 for an index that a mask cannot hold.
GpuMask gpu_bit(int32_t dindex) noexcept;
// Records a newly found GPU node in pcie_gpu_list and system_gpus.
void register_gpu(PcieDevice *gpu) noexcept;
PcieDevice *alloc_pcie_device(const char *cpu_affinity) noexcept;
void __sysfs_release_pcie_subtree(PcieDevice *node) noexcept;

// --- discoveries -----------------------------------------------------------
bool __sysfs_read_pcie_gpu(PcieDevice *node) noexcept;
bool __sysfs_read_pcie_nvme(PcieDevice *node, const char *dirname) noexcept;
bool __sysfs_read_pcie_hca(PcieDevice *node, const char *dirname) noexcept;
void __sysfs_read_pcie_subtree(PcieDevice *parent, const char *dirname) noexcept;
void sysfs_read_pcie_root_complex() noexcept;
bool nvidia_driver_read_pcie_devices() noexcept;

// --- distances and the build ----------------------------------------------
int32_t sysfs_calculate_distance_root(PcieDevice *gpu, PcieDevice *nvme) noexcept;
void sysfs_setup_optimal_gpus() noexcept;

// --- block devices, configuration, report ---------------------------------
BlkdevInfo *sysfs_lookup_optimal_gpus(uint32_t major, uint32_t minor) noexcept;
bool apply_manual_config(const char *config) noexcept;
// The value __pcie_propaties_cstring returns when the text does not fit.
inline char *report_too_small() noexcept
{
	return reinterpret_cast<char *>(~uintptr_t{0});
}
char *__pcie_propaties_cstring(uint64_t bufsz) noexcept;

} // namespace orvex
