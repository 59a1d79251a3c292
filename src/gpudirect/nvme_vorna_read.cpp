// The kernel driver read: the whole vector goes to the driver in one
// command, then one wait for its completion.
#include <cerrno>
#include <cstdint>

#include "gpudirect/file_ref.h"
#include "gpudirect/io_vector.h"
#include "gpudirect/nvme_vorna_abi.h"
#include "gpudirect/nvme_vorna_driver.h"
#include "misc/ereport.h"

namespace nv = orvex::nvme_vorna;

ORVEX_EXPORT int nvme_vorna__read_file_iov(const char *pathname,
                                           uint64_t iomap_handle,
                                           off_t request_offset,
                                           const IoVector *iovec,
                                           uint32_t *p_npages_direct_read,
                                           uint32_t *p_npages_vfs_read)
{
	orvex::ReportScope report_scope;
	if (int rc = orvex::check_read_vector(__func__, iovec); rc <= 0)
		return rc;
	// The driver never hands out handle 0; sending it would make the kernel
	// judge a mapping that cannot exist.
	if (iomap_handle == 0)
	{
		errno = EINVAL;
		ORVEX_ERROR("nvme_vorna: invalid iomap_handle 0 for '%s'", pathname);
		return -1;
	}
	orvex::FileRef file(__gpudirect__open_file(pathname, true));
	if (!file)
		return -1;

	nv::MemCopySsdToGpuRaw copy = {};
	copy.iomap_handle = iomap_handle;
	copy.offset = static_cast<uint64_t>(request_offset);
	copy.file_desc = file->rawfd;
	copy.nr_chunks = iovec->chunk_count;
	copy.chunk_sz = static_cast<uint32_t>(orvex::gpudirect_page_size);
	copy.chunks = reinterpret_cast<uintptr_t>(iovec->chunks);
	if (orvex::nvme_vorna_command(nv::MEMCPY_SSD2GPU_RAW, &copy) != 0)
	{
		ORVEX_ERROR("nvme_vorna: failed on MEMCPY_SSD2GPU_RAW: %m\n");
		return -1;
	}
	// The driver copies whole pages, so every page counts, past the end of
	// the file or not.
	uint32_t npages = 0;
	for (uint32_t i = 0; i < iovec->chunk_count; i++)
		npages += iovec->chunks[i].num_pages;

	nv::MemCopyWait wait = {};
	wait.copy_task_id = copy.copy_task_id;
	int rc;
	while ((rc = orvex::nvme_vorna_command(nv::MEMCPY_WAIT, &wait)) != 0 && errno == EINTR)
		;
	if (rc != 0)
	{
		ORVEX_ERROR("nvme_vorna: failed on MEMCPY_WAIT: %m\n");
		return -1;
	}
	ORVEX_DEBUG("nvme_vorna: READ from '%s' to iomap:%p+%lu (sz=%lu)", file->filename,
	            reinterpret_cast<void *>(static_cast<uintptr_t>(iomap_handle)),
	            static_cast<unsigned long>(request_offset),
	            static_cast<unsigned long>(npages * orvex::gpudirect_page_size));
	orvex::store_page_counts(p_npages_direct_read, npages, p_npages_vfs_read, 0);
	return 0;
}
