// The asynchronous cuFile read: every piece of the vector is submitted on
// the caller's CUDA stream, followed by a host function that checks the
// results, writes the caller's status cell and frees the request memory.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "gpudirect/bounce_read.h"
#include "gpudirect/cufile_api.h"
#include "gpudirect/cufile_driver.h"
#include "gpudirect/cufile_status.h"
#include "gpudirect/devptr.h"
#include "gpudirect/file_ref.h"
#include "gpudirect/io_vector.h"
#include "gpudirect/stream_flags.h"
#include "misc/ereport.h"

namespace {

// cuFile reads and writes these fields through their addresses when the
// stream executes the request, so a slot never moves while it is live.
struct AsyncReadRequest
{
	off_t file_offset;
	off_t buffer_offset; // from the destination base
	size_t size;         // asked of cuFile: whole pages on an aligned stream
	ssize_t bytes_read;  // written by cuFile: a count, or negative on failure
	size_t expected;     // the bytes the file has for the piece
};
static_assert(sizeof(AsyncReadRequest) == 40);

struct AsyncReadBatch
{
	orvex::CuFileDesc *cfdesc; // the call's reference, released by the host function
	uint32_t *status;          // set just before the host function is enqueued
	uint32_t nslots;
	uint32_t issued; // slots 0 .. issued-1 were accepted by cuFile
	AsyncReadBatch *abandoned_next; // see abandon()
	AsyncReadRequest slots[];
};

// Batches whose requests may still run on a stream that could not be
// drained.  They are never freed, but stay reachable from here, where a
// debugger or a leak checker finds them.
std::atomic<AsyncReadBatch *> abandoned_batches{nullptr};

void abandon(AsyncReadBatch *batch) noexcept
{
	batch->abandoned_next = abandoned_batches.load(std::memory_order_relaxed);
	while (!abandoned_batches.compare_exchange_weak(batch->abandoned_next, batch,
	                                                std::memory_order_release,
	                                                std::memory_order_relaxed))
		;
}

constexpr uint32_t kAsyncStatusOk = 0;
constexpr uint32_t kAsyncStatusFailed = 7;

// Slots for every piece of every chunk at its full length, so the pieces
// actually issued (chunks cut or skipped at the end of the file) always
// fit.  Counted in 64 bits: a vector needing more slots than the batch can
// number is refused rather than wrapped into a batch too small.
bool count_slots(const IoVector *iovec, uint64_t max_request, uint32_t *nslots) noexcept
{
	uint64_t total = 0;
	for (uint32_t i = 0; i < iovec->chunk_count; i++)
	{
		uint64_t bytes = uint64_t{iovec->chunks[i].num_pages} * orvex::gpudirect_page_size;
		total += bytes / max_request + (bytes % max_request != 0);
		if (total > UINT32_MAX)
			return false;
	}
	*nslots = static_cast<uint32_t>(total);
	return true;
}

// Runs once per batch: on the driver's thread behind the requests, or on
// the caller's thread after it drained the stream on a failure path.
void __read_file_async_iov_callback(void *user_data)
{
	orvex::ReportScope report_scope;
	auto *batch = static_cast<AsyncReadBatch *>(user_data);
	__cufile__close_file(batch->cfdesc);

	uint32_t status = kAsyncStatusOk;
	for (uint32_t i = 0; i < batch->issued; i++)
	{
		const AsyncReadRequest &req = batch->slots[i];
		if (req.bytes_read < 0)
		{
			errno = EIO;
			ORVEX_ERROR("failed on cuFileReadAsync: %s",
			            orvex::cufile_read_result_text(req.bytes_read));
			status = kAsyncStatusFailed;
			break;
		}
		if (static_cast<size_t>(req.bytes_read) != req.expected)
		{
			errno = EIO;
			ORVEX_ERROR("cuFileReadAsync read bytes mismatch! (%ld of %ld)",
			            static_cast<long>(req.bytes_read), static_cast<long>(req.expected));
			status = kAsyncStatusFailed;
			break;
		}
	}
	if (batch->status)
		*batch->status = status;
	free(batch);
}

const char *cuda_error_name(CUresult rc) noexcept
{
	const char *name = nullptr;
	if (cuGetErrorName(rc, &name) != CUDA_SUCCESS || !name)
		name = "Unknown CUDA Driver Error";
	return name;
}

// Waits until the stream has run the batch's accepted requests.  When even
// that fails, they may still be queued and will write into the batch: it
// is left allocated, and the file open, on purpose.  A leak is reported; a
// batch freed under the stream would be memory corruption.
bool drain_stream(CUstream stream, AsyncReadBatch *batch) noexcept
{
	CUresult rc = cuStreamSynchronize_ptsz(stream);
	if (rc == CUDA_SUCCESS)
		return true;
	// A notice: the error record keeps the failure that made the call give up.
	ORVEX_NOTICE("failed on cuStreamSynchronize: %s; the %u requests issued for '%s' "
	             "may still run, so their memory (%zu bytes) is left allocated",
	             cuda_error_name(rc), batch->issued, batch->cfdesc->filename,
	             sizeof(AsyncReadBatch) + size_t{batch->nslots} * sizeof(AsyncReadRequest));
	abandon(batch);
	return false;
}

} // namespace

ORVEX_EXPORT int cufile__read_file_async_iov_v3(const char *pathname,
                                                orvex_devptr_t devptr_base,
                                                off_t request_offset,
                                                const IoVector *iovec,
                                                CUstream stream,
                                                uint32_t *p_error_code_async,
                                                uint32_t *p_npages_direct_read,
                                                uint32_t *p_npages_vfs_read)
{
	orvex::ReportScope report_scope;
	if (int rc = orvex::check_read_vector(__func__, iovec); rc <= 0)
		return rc;
	// Pieces are cut at the driver's largest request, known only once the
	// driver was opened.
	uint64_t max_request = orvex::cufile_max_request_bytes();
	if (max_request == 0)
	{
		errno = EINVAL;
		ORVEX_ERROR("cufile: the cuFile driver is not open (no maximum direct I/O size "
		            "known), so '%s' cannot be read asynchronously", pathname);
		return -1;
	}
	orvex::FileRef file(__gpudirect__open_file(pathname, false));
	if (!file)
		return -1;
	if (!file->fhandle)
		return orvex::read_fallback_with_own_buffer("gpudirect__read_iov_fallback",
		                                            file.get(), devptr_base,
		                                            request_offset, iovec,
		                                            p_npages_direct_read,
		                                            p_npages_vfs_read);

	// A stream registered with the page-aligned-inputs promise gets whole
	// pages only: pieces cut at a page multiple, and the piece clipped at the
	// end of the file rounded up (cuFile stops at the end of the file and
	// reports the bytes it read).
	const bool aligned = orvex::stream_flags_of(stream) & CU_FILE_STREAM_PAGE_ALIGNED_INPUTS;
	if (aligned)
		max_request = max_request < CU_FILE_STREAM_ALIGNMENT
		                  ? CU_FILE_STREAM_ALIGNMENT
		                  : max_request / CU_FILE_STREAM_ALIGNMENT * CU_FILE_STREAM_ALIGNMENT;

	uint32_t nslots;
	if (!count_slots(iovec, max_request, &nslots))
	{
		errno = E2BIG;
		ORVEX_ERROR("cufile: the I/O vector for '%s' needs more than %u requests",
		            file->filename, UINT32_MAX);
		return -1;
	}
	auto *batch = static_cast<AsyncReadBatch *>(
		calloc(1, sizeof(AsyncReadBatch) + size_t{nslots} * sizeof(AsyncReadRequest)));
	if (!batch)
	{
		ORVEX_ERROR("out of memory");
		return -1;
	}
	batch->cfdesc = file.release();
	batch->nslots = nslots;

	void *buf_base = orvex::devptr_as_pointer(devptr_base);
	uint32_t npages;
	const char *entry = __func__; // the lambda's own name is not the call's
	auto submit_chunk = [&](const orvex::ChunkRead &todo) {
		uint64_t pos = todo.file_pos;
		uint64_t dest = todo.dest_offset;
		uint64_t len = todo.len;
		while (len > 0)
		{
			uint64_t piece = len < max_request ? len : max_request;
			AsyncReadRequest &req = batch->slots[batch->issued];
			req.file_offset = static_cast<off_t>(pos);
			req.buffer_offset = static_cast<off_t>(dest);
			req.expected = piece;
			req.size = aligned ? (piece + CU_FILE_STREAM_ALIGNMENT - 1) / CU_FILE_STREAM_ALIGNMENT *
			                         CU_FILE_STREAM_ALIGNMENT
			                   : piece;
			CUfileError_t st = cuFileReadAsync(batch->cfdesc->fhandle, buf_base,
			                                   &req.size, &req.file_offset,
			                                   &req.buffer_offset, &req.bytes_read,
			                                   stream);
			if (st.err != CU_FILE_SUCCESS)
			{
				ORVEX_CUFILE_ERROR_AS(entry, st, "failed on cuFileReadAsync");
				return false;
			}
			batch->issued++;
			pos += piece;
			dest += piece;
			len -= piece;
		}
		return true;
	};
	if (!orvex::read_clipped_chunks(iovec, batch->cfdesc, request_offset, &npages, submit_chunk))
	{
		// The accepted requests still write into the batch.
		if (batch->issued > 0 && !drain_stream(stream, batch))
			return -1;
		__read_file_async_iov_callback(batch);
		return -1;
	}

	batch->status = p_error_code_async;
	CUresult rc = cuLaunchHostFunc_ptsz(stream, __read_file_async_iov_callback, batch);
	if (rc != CUDA_SUCCESS)
	{
		errno = EIO;
		ORVEX_ERROR("failed on cuLaunchHostFunc: %s", cuda_error_name(rc));
		if (drain_stream(stream, batch))
			__read_file_async_iov_callback(batch);
		return -1;
	}
	// From here on the batch belongs to the host function.
	orvex::store_page_counts(p_npages_direct_read, npages, p_npages_vfs_read, 0);
	return 0;
}
