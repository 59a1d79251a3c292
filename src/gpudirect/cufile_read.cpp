// The synchronous cuFile read: one cuFileRead per chunk straight into GPU
// memory, or the VFS fallback for a file that cuFile did not take.
#include <cerrno>

#include "gpudirect/bounce_read.h"
#include "gpudirect/io_vector.h"
#include "gpudirect/cufile_api.h"
#include "gpudirect/devptr.h"
#include "gpudirect/file_ref.h"
#include "misc/ereport.h"

ORVEX_EXPORT int cufile__read_file_iov_v3(const char *pathname,
                                          orvex_devptr_t devptr_base,
                                          off_t request_offset,
                                          const IoVector *iovec,
                                          uint32_t *p_npages_direct_read,
                                          uint32_t *p_npages_vfs_read)
{
	orvex::ReportScope report_scope;
	if (iovec->chunk_count == 0)
		return 0;
	orvex::FileRef file(__gpudirect__open_file(pathname, false));
	if (!file)
		return -1;
	if (!file->fhandle)
		return orvex::read_fallback_with_own_buffer(__func__, file.get(), devptr_base,
		                                            request_offset, iovec,
		                                            p_npages_direct_read,
		                                            p_npages_vfs_read);

	void *buf_base = orvex::devptr_as_pointer(devptr_base);
	orvex::FileExtent extent(file.get());
	uint32_t npages = 0;
	for (uint32_t i = 0; i < iovec->chunk_count; i++)
	{
		const IoChunk &chunk = iovec->chunks[i];
		auto todo = orvex::chunk_read(chunk, extent, request_offset);
		if (!todo)
			continue;
		uint64_t pos = todo->file_pos;
		uint64_t buf_offset = todo->dest_offset;
		size_t len = todo->len;
		while (len > 0)
		{
			errno = 0;
			ssize_t nbytes = cuFileRead(file->fhandle, buf_base, len, static_cast<off_t>(pos),
			                            static_cast<off_t>(buf_offset));
			if (nbytes < 1)
			{
				// -1 carries errno; other negative values are cuFile codes, and 0 an
				// end of file that the file's size did not foretell.
				if (nbytes == 0)
					errno = ENODATA;
				else if (nbytes != -1 || errno == 0)
					errno = EIO;
				ORVEX_ERROR("failed on cuFileRead(len=%zu, at %lu of '%s') = %zd",
				            len, static_cast<unsigned long>(pos), file->filename, nbytes);
				return -1;
			}
			// Never trust a count beyond what was asked: len must not wrap.
			size_t done = static_cast<size_t>(nbytes) < len ? static_cast<size_t>(nbytes) : len;
			pos += done;
			buf_offset += done;
			len -= done;
		}
		npages += chunk.num_pages;
	}
	ORVEX_DEBUG("cufile: READ from '%s' to %p (sz=%lu)", file->filename,
	            orvex::devptr_as_pointer(devptr_base + request_offset),
	            static_cast<unsigned long>(npages * orvex::gpudirect_page_size));
	orvex::store_page_counts(p_npages_direct_read, npages, p_npages_vfs_read, 0);
	return 0;
}
