// The registered file table: one open (possibly cuFile-registered) record
// per file, keyed by device and inode, shared by reference count.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "gpudirect/cufile_api.h"
#include "misc/dlist.h"

namespace orvex {

struct CuFileDesc
{
	DListNode chain;         // membership in its bucket
	uint32_t hindex;         // bucket index
	int32_t refcnt;          // holders; > 0 while in the table
	int rawfd;
	bool vfs_fallback;       // reads go through the VFS fallback
	bool use_nvme_vorna;     // opened for the kernel-driver path
	struct stat stat;        // from fstat(rawfd) at open
	CUfileHandle_t fhandle;  // non-null exactly when registered with cuFile
	char filename[];         // the path as the first opener gave it
};

constexpr uint32_t kFileTableBuckets = 960;

// The system page size, the unit of every IoChunk position and length; set
// by gpudirect__driver_init_v2().
extern uint64_t gpudirect_page_size;

uint32_t file_table_bucket(uint64_t st_dev, uint64_t st_ino) noexcept;

} // namespace orvex

// Returns the record with one reference taken for the caller, or null after
// an 'E' report; a file already open for the other transport is refused.
// gpudirect__driver_init_v2() must have run (a second run changes nothing).
orvex::CuFileDesc *__gpudirect__open_file(const char *pathname, bool use_nvme_vorna) noexcept;
// Releases one reference; the last one deregisters, closes and frees.
void __cufile__close_file(orvex::CuFileDesc *cfdesc) noexcept;
