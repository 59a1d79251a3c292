// Stand-in cuFile: synchronous and stream-ordered reads from a registered
// file into device memory, staged through an aligned host bounce buffer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/export.h"
#include "cufile_state.h"

using namespace standin_cufile;

namespace {

// The descriptor was opened with O_DIRECT, so every pread keeps its offset,
// length and buffer aligned; the bytes around the request are dropped.
constexpr size_t kAlign = 4096;
constexpr size_t kBounceSize = size_t{1} << 20;
constexpr unsigned int kStreamPageAlignedInputs = 8;

struct FreeDeleter
{
	void operator()(void *p) const { free(p); }
};

// Where a read may land: [dst, dst + size) inside one device allocation and,
// when buf_base is a registered buffer, inside that registration.
int check_destination(CUdeviceptr buf_base, CUdeviceptr dst, size_t size)
{
	CUdeviceptr alloc_base;
	size_t alloc_size;
	if (cuMemGetAddressRange_v2(&alloc_base, &alloc_size, dst) != 0)
		return kInvalidDevicePointer;
	if (size > alloc_base + alloc_size - dst)
		return kPointerRangeExceeded;
	Driver &d = driver();
	std::lock_guard lock(d.mutex);
	auto reg = d.buffers.find(buf_base);
	if (reg != d.buffers.end() && dst - buf_base + size > reg->second)
		return kAccessBeyondMapped;
	return kSuccess;
}

// Copies up to `size` file bytes at `offset` to `dst`; stops at the end of
// the file.  Returns the bytes copied, or a negative result.
ssize_t transfer(int fd, CUdeviceptr dst, size_t size, off_t offset)
{
	std::unique_ptr<unsigned char, FreeDeleter> bounce(
		static_cast<unsigned char *>(aligned_alloc(kAlign, kBounceSize)));
	if (!bounce)
		return -kNoMemory;
	size_t done = 0;
	while (done < size) {
		off_t pos = offset + static_cast<off_t>(done);
		off_t aligned = pos & ~static_cast<off_t>(kAlign - 1);
		size_t head = static_cast<size_t>(pos - aligned);
		size_t want = std::min((head + size - done + kAlign - 1) / kAlign * kAlign, kBounceSize);
		ssize_t got = pread(fd, bounce.get(), want, aligned);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1; // errno tells why
		if (static_cast<size_t>(got) <= head)
			break; // end of file
		size_t piece = std::min(static_cast<size_t>(got) - head, size - done);
		if (cuMemcpyHtoD_v2(dst + done, bounce.get() + head, piece) != 0)
			return -kCudaDriverError;
		done += piece;
		if (static_cast<size_t>(got) < want)
			break; // end of file
	}
	return static_cast<ssize_t>(done);
}

// One read as cuFile performs it, with injected results applied.
ssize_t read_into_device(CUfileHandle_t fh, void *buf_base, size_t size, off_t file_offset,
                         off_t buf_offset)
{
	int fd;
	{
		Driver &d = driver();
		std::lock_guard lock(d.mutex);
		if (!d.open)
			return -kDriverNotInitialized;
		auto it = d.handles.find(fh);
		if (it == d.handles.end())
			return -kHandleNotRegistered;
		fd = it->second.fd;
		d.largest_read = std::max(d.largest_read, size);
	}
	if (file_offset < 0 || buf_offset < 0)
		return -kInvalidValue;
	auto base = reinterpret_cast<CUdeviceptr>(buf_base);
	CUdeviceptr dst = base + static_cast<CUdeviceptr>(buf_offset);
	if (int refused = check_destination(base, dst, size))
		return -refused;
	std::optional<int64_t> injected = driver().read_results.next("read");
	if (injected && *injected <= 0)
		return static_cast<ssize_t>(*injected);
	if (injected)
		size = std::min(size, static_cast<size_t>(*injected));
	ssize_t done = transfer(fd, dst, size, file_offset);
	return injected && done >= 0 ? static_cast<ssize_t>(*injected) : done;
}

// A cuFileReadAsync request; its parameters are read when the stream gets
// to it, as the caller may fill them in after submission.
struct AsyncRead
{
	CUfileHandle_t fh;
	void *buf_base;
	size_t *size_p;
	off_t *file_offset_p;
	off_t *buf_offset_p;
	ssize_t *bytes_read_p;
};

void run_async_read(void *user_data)
{
	std::unique_ptr<AsyncRead> req(static_cast<AsyncRead *>(user_data));
	*req->bytes_read_p =
		read_into_device(req->fh, req->buf_base, *req->size_p, *req->file_offset_p, *req->buf_offset_p);
}

} // namespace

STANDIN_EXPORT ssize_t cuFileRead(CUfileHandle_t fh, void *buf_base, size_t size, off_t file_offset,
                                  off_t buf_offset)
{
	if (auto fault = enter("cuFileRead"))
		return -static_cast<ssize_t>(fault->err);
	return read_into_device(fh, buf_base, size, file_offset, buf_offset);
}

STANDIN_EXPORT CUfileError_t cuFileReadAsync(CUfileHandle_t fh, void *buf_base, size_t *size_p,
                                             off_t *file_offset_p, off_t *buf_offset_p,
                                             ssize_t *bytes_read_p, CUstream stream)
{
	if (auto fault = enter("cuFileReadAsync"))
		return *fault;
	if (!size_p || !file_offset_p || !buf_offset_p || !bytes_read_p)
		return status(kInvalidValue);
	{
		Driver &d = driver();
		std::lock_guard lock(d.mutex);
		if (!d.open)
			return status(kDriverNotInitialized);
		if (!d.handles.count(fh))
			return status(kHandleNotRegistered);
		// cuFile refuses a request that breaks the page-aligned promise of
		// its stream (and then brings the process down).
		auto s = d.streams.find(stream);
		if (s != d.streams.end() && (s->second & kStreamPageAlignedInputs) &&
		    (*size_p % kAlign || *file_offset_p % static_cast<off_t>(kAlign) ||
		     *buf_offset_p % static_cast<off_t>(kAlign)))
			return status(kInvalidValue);
	}
	auto *req = new (std::nothrow)
		AsyncRead{fh, buf_base, size_p, file_offset_p, buf_offset_p, bytes_read_p};
	if (!req)
		return status(kNoMemory);
	if (CUresult r = cuLaunchHostFunc(stream, run_async_read, req)) {
		delete req;
		return status(kCudaDriverError, r);
	}
	return status(kSuccess);
}
