// The registered file table: one shared record per open file, found by
// device and inode in one of 960 buckets, each guarded by its own mutex.
#include "gpudirect/file_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "gpudirect/cufile_status.h"
#include "misc/owners.h"
#include "misc/ereport.h"
#include "misc/lookup3.h"

using orvex::CuFileDesc;

namespace orvex {

uint64_t gpudirect_page_size;

uint32_t file_table_bucket(uint64_t st_dev, uint64_t st_ino) noexcept
{
	return lookup3_bucket(st_dev ^ st_ino, kFileTableBuckets);
}

} // namespace orvex

namespace {

struct Bucket
{
	orvex::DListNode records;
	pthread_mutex_t lock;
};

Bucket file_table[orvex::kFileTableBuckets];

// The steps of an open report under the name of the operation they belong to.
constexpr const char *kOpenFile = "__gpudirect__open_file";

const char *mode_name(bool use_nvme_vorna) noexcept
{
	return use_nvme_vorna ? "nvme_vorna" : "cufile";
}

CuFileDesc *find_record(Bucket &bucket, const struct stat &st) noexcept
{
	ORVEX_DLIST_FOREACH(node, next, &bucket.records)
	{
		CuFileDesc *cfdesc = ORVEX_DLIST_ENTRY(node, CuFileDesc, chain);
		if (cfdesc->stat.st_dev == st.st_dev && cfdesc->stat.st_ino == st.st_ino)
			return cfdesc;
	}
	return nullptr;
}

// Only regular files are read: a FIFO or a device would block the reader, or
// answer with something that is not the file's pages.
bool refuse_irregular(const char *funcname, const char *pathname, mode_t mode) noexcept
{
	if (S_ISREG(mode))
		return false;
	errno = S_ISDIR(mode) ? EISDIR : EINVAL;
	ORVEX_ERROR_AS(funcname, "'%s' is not a regular file", pathname);
	return true;
}

// Fills the record's file status from its descriptor and checks that it is
// still the regular file that stat() found.  The descriptor was opened with
// `open_flags` and without blocking; reads of a regular file never block on
// that flag, but it is dropped so that the record's descriptor keeps plain
// flags (set from the flags it was opened with: one call, not two).
bool opened_file_ok(CuFileDesc *cfdesc, int fd, int open_flags, const char *pathname,
                    const struct stat &found) noexcept
{
	if (fstat(fd, &cfdesc->stat) != 0)
	{
		ORVEX_ERROR_AS(kOpenFile, "failed on fstat('%s'): %m", pathname);
		return false;
	}
	if (refuse_irregular(kOpenFile, pathname, cfdesc->stat.st_mode))
		return false;
	if (cfdesc->stat.st_dev != found.st_dev || cfdesc->stat.st_ino != found.st_ino)
	{
		errno = ESTALE;
		ORVEX_ERROR_AS(kOpenFile, "file '%s' was replaced while it was being opened", pathname);
		return false;
	}
	if (fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0)
	{
		ORVEX_ERROR_AS(kOpenFile, "failed on fcntl('%s'): %m", pathname);
		return false;
	}
	return true;
}

enum class OpenResult { Opened, NoDirectIo, Failed };

// The cuFile way: an O_DIRECT descriptor registered with cuFile, or, when
// cuFile refuses it, the same descriptor without O_DIRECT for VFS reads.
OpenResult open_for_cufile(CuFileDesc *cfdesc, const char *pathname,
                           const struct stat &found) noexcept
{
	constexpr int flags = O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC;
	orvex::UniqueFd fd(open(pathname, flags));
	if (!fd)
		return OpenResult::NoDirectIo; // e.g. a file system without O_DIRECT
	if (!opened_file_ok(cfdesc, fd.get(), flags, pathname, found))
		return OpenResult::Failed;

	CUfileDescr_t descr{};
	descr.type = CU_FILE_HANDLE_TYPE_OPAQUE_FD;
	descr.handle.fd = fd.get();
	descr.fs_ops = nullptr;
	CUfileError_t status = cuFileHandleRegister(&cfdesc->fhandle, &descr);
	if (status.err == CU_FILE_SUCCESS)
	{
		ORVEX_DEBUG_AS(kOpenFile, "cufile: file handle '%s' (rawfd=%d) was registered",
		               pathname, fd.get());
		cfdesc->rawfd = fd.release();
		return OpenResult::Opened;
	}
	cfdesc->fhandle = nullptr;
	ORVEX_INFO_AS(kOpenFile,
	              "cufile: file handle '%s' (rawfd=%d) was not registered, so fallbacked to VFS-read: %s",
	              pathname, fd.get(), __cuFileStrError(status));
	// Buffered pread must work on this descriptor whatever the caller's buffer.
	if (fcntl(fd.get(), F_SETFL, 0) != 0)
	{
		ORVEX_ERROR_AS(kOpenFile, "failed on fcntl('%s'): %m", pathname);
		return OpenResult::Failed;
	}
	cfdesc->rawfd = fd.release();
	cfdesc->vfs_fallback = true;
	return OpenResult::Opened;
}

// The kernel-driver way, and the cuFile way for a file that refused O_DIRECT.
OpenResult open_plain(CuFileDesc *cfdesc, const char *pathname, bool use_nvme_vorna,
                      const struct stat &found) noexcept
{
	constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
	orvex::UniqueFd fd(open(pathname, flags));
	if (!fd)
	{
		ORVEX_ERROR_AS(kOpenFile, "failed on open('%s'): %m", pathname);
		return OpenResult::Failed;
	}
	if (!opened_file_ok(cfdesc, fd.get(), flags, pathname, found))
		return OpenResult::Failed;
	cfdesc->rawfd = fd.release();
	cfdesc->vfs_fallback = true;
	cfdesc->use_nvme_vorna = use_nvme_vorna;
	ORVEX_INFO_AS(kOpenFile, "%s: file handle '%s' was registered using VFS fallback mode",
	              mode_name(use_nvme_vorna), pathname);
	return OpenResult::Opened;
}

} // namespace

ORVEX_EXPORT int gpudirect__driver_init_v2(void)
{
	orvex::gpudirect_page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	// The buckets are set up once: initialising them again would drop the
	// records that readers still hold and re-initialise mutexes that may be
	// locked.
	static const bool buckets_ready = [] {
		for (Bucket &bucket : file_table)
		{
			orvex::dlist_init(&bucket.records);
			orvex::mutex_init_or_die(&bucket.lock);
		}
		return true;
	}();
	(void) buckets_ready;
	return 0;
}

CuFileDesc *__gpudirect__open_file(const char *pathname, bool use_nvme_vorna) noexcept
{
	// Reports made under the bucket lock reach the host once it is let go.
	orvex::ReportScope report_scope;
	if (orvex::gpudirect_page_size == 0)
	{
		errno = EINVAL;
		ORVEX_ERROR("gpudirect__driver_init_v2() must be called before '%s' can be read",
		            pathname);
		return nullptr;
	}
	struct stat st;
	if (stat(pathname, &st) != 0)
	{
		ORVEX_ERROR("failed on stat('%s'): %m", pathname);
		return nullptr;
	}
	if (refuse_irregular(__func__, pathname, st.st_mode))
		return nullptr;
	const uint32_t hindex = orvex::file_table_bucket(st.st_dev, st.st_ino);
	Bucket &bucket = file_table[hindex];
	// Held across open and registration, so that concurrent first opens of
	// one file make one record.
	orvex::MutexGuard guard(&bucket.lock);

	if (CuFileDesc *cfdesc = find_record(bucket, st))
	{
		// One record per file, with one mode: a reader of the other transport
		// cannot be served by it.
		if (cfdesc->use_nvme_vorna != use_nvme_vorna)
		{
			errno = EBUSY;
			ORVEX_ERROR("file '%s' is already open for %s reads; refusing to open it for %s reads",
			            pathname, mode_name(cfdesc->use_nvme_vorna), mode_name(use_nvme_vorna));
			return nullptr;
		}
		const int32_t refcnt = cfdesc->refcnt++;
		guard.unlock();
		ORVEX_DEBUG("file descriptor of '%s' reused (refcnt: %d)", cfdesc->filename, refcnt);
		return cfdesc;
	}

	const size_t pathlen = strlen(pathname);
	auto *cfdesc = static_cast<CuFileDesc *>(calloc(1, sizeof(CuFileDesc) + pathlen + 1));
	if (!cfdesc)
	{
		ORVEX_ERROR("out of memory");
		return nullptr;
	}
	OpenResult result = use_nvme_vorna ? OpenResult::NoDirectIo
	                                   : open_for_cufile(cfdesc, pathname, st);
	if (result == OpenResult::NoDirectIo)
		result = open_plain(cfdesc, pathname, use_nvme_vorna, st);
	if (result == OpenResult::Failed)
	{
		free(cfdesc);
		return nullptr;
	}
	cfdesc->hindex = hindex;
	cfdesc->refcnt = 1;
	memcpy(cfdesc->filename, pathname, pathlen + 1);
	orvex::dlist_push_tail(&bucket.records, &cfdesc->chain);
	return cfdesc;
}

void __cufile__close_file(CuFileDesc *cfdesc) noexcept
{
	orvex::ReportScope report_scope;
	{
		orvex::MutexGuard guard(&file_table[cfdesc->hindex].lock);
		if (--cfdesc->refcnt > 0)
			return;
		if (!cfdesc->vfs_fallback && !cfdesc->use_nvme_vorna)
			cuFileHandleDeregister(cfdesc->fhandle);
		close(cfdesc->rawfd);
		orvex::dlist_delete(&cfdesc->chain);
	}
	ORVEX_DEBUG("cufile: file handle '%s' (rawfd=%d) was unregistered/closed",
	            cfdesc->filename, cfdesc->rawfd);
	free(cfdesc);
}
