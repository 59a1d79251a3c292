// The VFS fallback read: pread into a host buffer, then a synchronous
// host-to-device copy, chunk by chunk; also the exported VFS read.
#include "gpudirect/fallback_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "gpudirect/cuda_driver_api.h"
#include "gpudirect/file_ref.h"
#include "gpudirect/io_vector.h"
#include "misc/ereport.h"
#include "misc/owners.h"

using orvex::CuFileDesc;

namespace {

// Reports of the read loop belong to the fallback read, whoever called it.
constexpr const char *kReadFallback = "__gpudirect__read_iov_fallback";

// Reads the chunks from fd, which is the record's descriptor or a buffered
// descriptor of the same file.
int read_chunks(const CuFileDesc *cfdesc, int fd, CUdeviceptr devptr_base,
                off_t request_offset, void *host_buffer, size_t host_buffer_sz,
                const IoVector *iovec, uint32_t *p_npages_direct_read,
                uint32_t *p_npages_vfs_read) noexcept
{
	uint32_t npages;
	auto copy_chunk = [&](const orvex::ChunkRead &todo) {
		uint64_t pos = todo.file_pos;
		uint64_t len = todo.len;
		CUdeviceptr dest = devptr_base + todo.dest_offset;
		while (len > 0)
		{
			ssize_t nbytes = pread(fd, host_buffer, std::min<uint64_t>(len, host_buffer_sz),
			                       static_cast<off_t>(pos));
			if (nbytes <= 0)
			{
				// End of file before the recorded size: the file shrank.
				if (nbytes == 0)
					errno = ENODATA;
				ORVEX_ERROR_AS(kReadFallback, "failed on pread: %m");
				return false;
			}
			if (cuMemcpyHtoD_v2_ptds(dest, host_buffer, static_cast<size_t>(nbytes)) != CUDA_SUCCESS)
			{
				errno = EIO;
				ORVEX_ERROR_AS(kReadFallback, "failed on cuMemcpyHtoD");
				return false;
			}
			pos += nbytes;
			dest += nbytes;
			len -= nbytes;
		}
		return true;
	};
	if (!orvex::read_clipped_chunks(iovec, cfdesc, request_offset, &npages, copy_chunk))
		return -1;
	ORVEX_DEBUG_AS(kReadFallback, "vfs-fallback: READ from '%s' to %p (sz=%lu)", cfdesc->filename,
	               reinterpret_cast<void *>(devptr_base + static_cast<uint64_t>(request_offset)),
	               static_cast<unsigned long>(npages * orvex::gpudirect_page_size));
	orvex::store_page_counts(p_npages_direct_read, 0, p_npages_vfs_read, npages);
	return 0;
}

// A buffered descriptor of the record's file, opened again through the
// record's own descriptor (the caller's path may name another file by now)
// and checked to be the same file; none after an error report.
orvex::UniqueFd open_buffered(const CuFileDesc *cfdesc) noexcept
{
	char fd_path[sizeof("/proc/self/fd/") + 11];
	snprintf(fd_path, sizeof(fd_path), "/proc/self/fd/%d", cfdesc->rawfd);
	orvex::UniqueFd fd(open(fd_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (!fd)
	{
		ORVEX_ERROR_AS(kReadFallback, "failed on open('%s') for '%s': %m", fd_path,
		               cfdesc->filename);
		return fd;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0 || fcntl(fd.get(), F_SETFL, 0) != 0)
	{
		ORVEX_ERROR_AS(kReadFallback, "failed on fstat/fcntl('%s') for '%s': %m", fd_path,
		               cfdesc->filename);
		return orvex::UniqueFd();
	}
	if (st.st_dev != cfdesc->stat.st_dev || st.st_ino != cfdesc->stat.st_ino)
	{
		errno = ESTALE;
		ORVEX_ERROR_AS(kReadFallback, "'%s' is not the file '%s' any more", fd_path,
		               cfdesc->filename);
		return orvex::UniqueFd();
	}
	return fd;
}

} // namespace

int __gpudirect__read_iov_fallback(CuFileDesc *cfdesc, CUdeviceptr devptr_base,
                                   off_t request_offset, void *host_buffer,
                                   size_t host_buffer_sz, const IoVector *iovec,
                                   uint32_t *p_npages_direct_read,
                                   uint32_t *p_npages_vfs_read) noexcept
{
	return read_chunks(cfdesc, cfdesc->rawfd, devptr_base, request_offset,
	                   host_buffer, host_buffer_sz, iovec,
	                   p_npages_direct_read, p_npages_vfs_read);
}

ORVEX_EXPORT int vfs_fallback__read_file_iov(const char *pathname,
                                             orvex_devptr_t devptr_base,
                                             off_t request_offset,
                                             void *host_buffer,
                                             size_t host_buffer_sz,
                                             uint64_t /* unused */,
                                             const IoVector *iovec,
                                             uint32_t *p_npages_direct_read,
                                             uint32_t *p_npages_vfs_read)
{
	orvex::ReportScope report_scope;
	if (int rc = orvex::check_read_vector(__func__, iovec); rc <= 0)
		return rc;
	if (!host_buffer || host_buffer_sz == 0)
	{
		errno = EINVAL;
		ORVEX_ERROR("no host buffer given");
		return -1;
	}
	orvex::FileRef file(__gpudirect__open_file(pathname, false));
	if (!file)
		return -1;
	if (file->vfs_fallback)
		return __gpudirect__read_iov_fallback(file.get(), devptr_base, request_offset,
		                                      host_buffer, host_buffer_sz, iovec,
		                                      p_npages_direct_read, p_npages_vfs_read);
	// A record registered with cuFile keeps O_DIRECT on its descriptor,
	// which other readers share, so its flags must not change; through
	// O_DIRECT the caller's buffer would have to be aligned.  Read through
	// a buffered descriptor of the same file for this call instead.
	orvex::UniqueFd fd(open_buffered(file.get()));
	if (!fd)
		return -1;
	return read_chunks(file.get(), fd.get(), devptr_base, request_offset, host_buffer,
	                   host_buffer_sz, iovec, p_npages_direct_read, p_npages_vfs_read);
}
