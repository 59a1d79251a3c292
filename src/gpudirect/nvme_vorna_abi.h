// The kernel NVMe driver's commands and records, reached through ioctl on
// the control file "/proc/nvme-vorna".  Records are little-endian; the
// request numbers are plain (no size or direction bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::nvme_vorna {

constexpr const char *kControlFile = "/proc/nvme-vorna";

constexpr unsigned long MAP_GPU_MEMORY = 0x5381;
constexpr unsigned long MEMCPY_WAIT = 0x5392;
constexpr unsigned long MEMCPY_SSD2GPU_RAW = 0x5393;

struct MapGpuMemory
{
	uint64_t iomap_handle; // out
	uint64_t reserved;     // zero; not read back
	uint64_t vaddress;     // in: GPU device address of the region
	uint64_t length;       // in: bytes
};
static_assert(sizeof(MapGpuMemory) == 32);
static_assert(offsetof(MapGpuMemory, vaddress) == 16);
static_assert(offsetof(MapGpuMemory, length) == 24);

struct MemCopyWait
{
	uint64_t copy_task_id; // in
	uint64_t reserved;     // zero; not read back
};
static_assert(sizeof(MemCopyWait) == 16);

struct MemCopySsdToGpuRaw
{
	uint64_t copy_task_id;   // out
	uint64_t reserved0[2];   // zero
	uint64_t iomap_handle;   // in, never 0
	uint64_t offset;         // in: byte offset of the request's base in the region
	int32_t file_desc;       // in: source file, opened without O_DIRECT
	uint32_t nr_chunks;      // in
	uint32_t chunk_sz;       // in: bytes per chunk unit (the page size)
	uint32_t reserved1;      // zero
	uint64_t chunks;         // in: address of the first IoChunk
};
static_assert(sizeof(MemCopySsdToGpuRaw) == 64);
static_assert(offsetof(MemCopySsdToGpuRaw, iomap_handle) == 24);
static_assert(offsetof(MemCopySsdToGpuRaw, offset) == 32);
static_assert(offsetof(MemCopySsdToGpuRaw, file_desc) == 40);
static_assert(offsetof(MemCopySsdToGpuRaw, nr_chunks) == 44);
static_assert(offsetof(MemCopySsdToGpuRaw, chunk_sz) == 48);
static_assert(offsetof(MemCopySsdToGpuRaw, chunks) == 56);

} // namespace orvex::nvme_vorna
