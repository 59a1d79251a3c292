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
	if (int rc = orvex::check_read_vector(__func__, iovec); rc <= 0)
		return rc;
	orvex::FileRef file(__gpudirect__open_file(pathname, false));
	if (!file)
		return -1;
	if (!file->fhandle)
		return orvex::read_fallback_with_own_buffer(__func__, file.get(), devptr_base,
		                                            request_offset, iovec,
		                                            p_npages_direct_read,
		                                            p_npages_vfs_read);

	void *buf_base = orvex::devptr_as_pointer(devptr_base);
	uint32_t npages;
	const char *entry = __func__; // the lambda's own name is not the call's
	auto read_chunk = [&](const orvex::ChunkRead &todo) {
		uint64_t pos = todo.file_pos;
		uint64_t buf_offset = todo.dest_offset;
		size_t len = todo.len;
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
				ORVEX_ERROR_AS(entry,
				               "failed on cuFileRead(len=%zu, at %lu of '%s') = %zd", len,
				               static_cast<unsigned long>(pos), file->filename, nbytes);
				return false;
			}
			// Never trust a count beyond what was asked: len must not wrap.
			size_t done = static_cast<size_t>(nbytes) < len ? static_cast<size_t>(nbytes) : len;
			pos += done;
			buf_offset += done;
			len -= done;
		}
		return true;
	};
	if (!orvex::read_clipped_chunks(iovec, file.get(), request_offset, &npages, read_chunk))
		return -1;
	ORVEX_DEBUG("cufile: READ from '%s' to %p (sz=%lu)", file->filename,
	            orvex::devptr_as_pointer(devptr_base + request_offset),
	            static_cast<unsigned long>(npages * orvex::gpudirect_page_size));
	orvex::store_page_counts(p_npages_direct_read, npages, p_npages_vfs_read, 0);
	return 0;
}
