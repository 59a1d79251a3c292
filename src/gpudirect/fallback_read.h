// The VFS fallback read: pread into a host buffer, then a host-to-device copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpudirect/file_table.h"
#include "orvex_extra.h"

namespace orvex {
// The bounce buffer of the library's own callers.
constexpr size_t kFallbackBufferSize = 0x2000000; // 32 MiB
} // namespace orvex

int __gpudirect__read_iov_fallback(orvex::CuFileDesc *cfdesc,
                                   CUdeviceptr devptr_base,
                                   off_t request_offset,
                                   void *host_buffer,
                                   size_t host_buffer_sz,
                                   const IoVector *iovec,
                                   uint32_t *p_npages_direct_read,
                                   uint32_t *p_npages_vfs_read) noexcept;
