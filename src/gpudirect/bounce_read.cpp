// The VFS fallback read through a bounce buffer of the library's own.
#include "gpudirect/bounce_read.h"

#include <cstdlib>

#include "gpudirect/fallback_read.h"
#include "misc/ereport.h"
#include "misc/owners.h"

namespace orvex {

// Returns -1 after reporting under the caller's entry name when the bounce buffer cannot be had;
// otherwise the fallback read's own result is passed back unchanged.
int read_fallback_with_own_buffer(const char *reporter, CuFileDesc *cfdesc,
                                  CUdeviceptr devptr_base, off_t request_offset,
                                  const IoVector *iovec,
                                  uint32_t *p_npages_direct_read,
                                  uint32_t *p_npages_vfs_read) noexcept
{
	UniqueMemory<void> buffer(malloc(kFallbackBufferSize));
	if (!buffer)
	{
		// %m expands to the text of errno, which the failed malloc left set.
		ORVEX_ERROR_AS(reporter, "out of memory: %m");
		return -1;
	}
	return __gpudirect__read_iov_fallback(cfdesc, devptr_base, request_offset, buffer.get(),
	                                      kFallbackBufferSize, iovec, p_npages_direct_read,
	                                      p_npages_vfs_read);
}

} // namespace orvex
