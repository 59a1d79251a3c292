// How the readers walk an IoVector: the file bytes a chunk covers, and the
// two page counts every read reports.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "gpudirect/file_table.h"
#include "orvex_extra.h"

namespace orvex {

// What one chunk asks of a reader: its bytes' position in the file, their
// offset from the destination base, and how many there are up to the
// chunk's end or the file's, whichever comes first.
struct ChunkRead
{
	off_t file_pos;
	off_t dest_offset;
	uint64_t len;
};

// Nothing for a chunk that starts at or past the end of the file.  Positions
// are page numbers times the page size in 64 bits, so they cannot wrap.
inline std::optional<ChunkRead> chunk_read(const IoChunk &chunk, off_t file_size,
                                           off_t request_offset) noexcept
{
	uint64_t pos = uint64_t{chunk.first_page} * gpudirect_page_size;
	uint64_t len = uint64_t{chunk.num_pages} * gpudirect_page_size;
	if (file_size <= static_cast<off_t>(pos))
		return std::nullopt;
	uint64_t left = static_cast<uint64_t>(file_size) - pos;
	return ChunkRead{static_cast<off_t>(pos),
	                 request_offset + static_cast<off_t>(chunk.dest_offset),
	                 len < left ? len : left};
}

// Stores the counts of a successful read where the caller asked for them.
inline void store_page_counts(uint32_t *p_npages_direct_read, uint32_t direct,
                              uint32_t *p_npages_vfs_read, uint32_t vfs) noexcept
{
	if (p_npages_direct_read)
		*p_npages_direct_read = direct;
	if (p_npages_vfs_read)
		*p_npages_vfs_read = vfs;
}

} // namespace orvex
