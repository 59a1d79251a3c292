// How the readers walk an IoVector: the check every read entry point makes
// first, the file bytes a chunk covers, and the two page counts every read
// reports.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#include "gpudirect/file_table.h"
#include "misc/ereport.h"
#include "orvex_extra.h"

namespace orvex {

// The first step of every read entry point, before it opens anything:
// -1 for a missing vector (reported under `reporter`), 0 for a vector
// without chunks (nothing to read), 1 for a vector to read.
inline int check_read_vector(const char *reporter, const IoVector *iovec) noexcept
{
	if (!iovec)
	{
		errno = EINVAL;
		ORVEX_ERROR_AS(reporter, "no I/O vector given");
		return -1;
	}
	return iovec->chunk_count == 0 ? 0 : 1;
}

// The size a read clips its chunks at.  It starts as the size recorded when
// the file's record was made; since the record may have been held (and the
// file extended) since then, a chunk that reaches past it makes the read
// look at the file again, once per read.  A file that shrank keeps the
// larger size: the missing bytes then show up as a failed read rather than
// as pages counted but never copied.
class FileExtent
{
public:
	explicit FileExtent(const CuFileDesc *cfdesc) noexcept
		: fd_(cfdesc->rawfd), size_(static_cast<uint64_t>(cfdesc->stat.st_size))
	{
	}

	uint64_t covering(uint64_t end) noexcept
	{
		if (end > size_ && !refreshed_)
		{
			refreshed_ = true;
			struct stat st;
			if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > size_)
				size_ = static_cast<uint64_t>(st.st_size);
		}
		return size_;
	}

private:
	int fd_;
	uint64_t size_;
	bool refreshed_ = false;
};

// What one chunk asks of a reader: its bytes' position in the file, their
// offset from the destination base, and how many there are up to the
// chunk's end or the file's, whichever comes first.
struct ChunkRead
{
	uint64_t file_pos;
	uint64_t dest_offset; // wraps like the device address it is added to
	uint64_t len;
};

// Nothing for a chunk that starts at or past the end of the file.  Positions
// are page numbers times the page size in 64 bits, so they cannot wrap.
inline std::optional<ChunkRead> chunk_read(const IoChunk &chunk, FileExtent &extent,
                                           off_t request_offset) noexcept
{
	uint64_t pos = uint64_t{chunk.first_page} * gpudirect_page_size;
	uint64_t len = uint64_t{chunk.num_pages} * gpudirect_page_size;
	uint64_t file_size = extent.covering(pos + len);
	if (file_size <= pos)
		return std::nullopt;
	uint64_t left = file_size - pos;
	return ChunkRead{pos, static_cast<uint64_t>(request_offset) + chunk.dest_offset,
	                 len < left ? len : left};
}

// Walks the vector's chunks in order, each clipped by chunk_read, and hands
// `read` those with bytes to read; `read` returns false after it reported
// a failure, which ends the walk.  *npages counts the pages of the chunks
// read, a clipped chunk in full and a chunk past the end not at all.
template <typename ReadChunk>
bool read_clipped_chunks(const IoVector *iovec, const CuFileDesc *cfdesc, off_t request_offset,
                         uint32_t *npages, ReadChunk &&read) noexcept
{
	FileExtent extent(cfdesc);
	*npages = 0;
	for (uint32_t i = 0; i < iovec->chunk_count; i++)
	{
		const IoChunk &chunk = iovec->chunks[i];
		auto todo = chunk_read(chunk, extent, request_offset);
		if (!todo)
			continue;
		if (!read(*todo))
			return false;
		*npages += chunk.num_pages;
	}
	return true;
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
