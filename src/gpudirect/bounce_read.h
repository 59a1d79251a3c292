// The VFS fallback read through a bounce buffer of the library's own, for
// the cuFile entry points when a file was not registered with cuFile.
#pragma once

#include <sys/types.h>

#include "gpudirect/file_table.h"
#include "orvex_extra.h"

namespace orvex {

// Allocates the buffer (reporting a failure under `reporter`), runs the
// fallback read and frees it.  The caller keeps its file reference.
int read_fallback_with_own_buffer(const char *reporter, CuFileDesc *cfdesc,
                                  CUdeviceptr devptr_base, off_t request_offset,
                                  const IoVector *iovec,
                                  uint32_t *p_npages_direct_read,
                                  uint32_t *p_npages_vfs_read) noexcept;

} // namespace orvex
