// Stand-in CUDA driver: streams.  Each stream runs its work in order on a
// driver thread of its own, which is also where host functions run.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "common/export.h"
#include "cuda_internal.h"
#include "orvex_testbed.h"

namespace {

thread_local bool on_driver_thread = false;

// The handles that name the default stream: the null stream, the legacy
// stream and the per-thread stream (CU_STREAM_LEGACY, CU_STREAM_PER_THREAD).
// All three share one process-wide stream with its own driver thread, so
// host functions always run on a driver thread.
bool names_default_stream(CUstream stream)
{
	auto value = reinterpret_cast<uintptr_t>(stream);
	return value == 0 || value == 1 || value == 2;
}

} // namespace

struct CUstream_st
{
public:
	CUstream_st() : thread_([this] { run(); }) {}

	// Drains the queue, then ends the driver thread.
	~CUstream_st()
	{
		{
			std::lock_guard lock(mutex_);
			stopping_ = true;
		}
		work_ready_.notify_one();
		thread_.join();
	}

	CUresult enqueue(CUhostFn fn, void *user_data)
	{
		try {
			std::lock_guard lock(mutex_);
			queue_.push_back({fn, user_data});
			++enqueued_;
		} catch (const std::bad_alloc &) {
			return standin_cuda::kOutOfMemory;
		}
		work_ready_.notify_one();
		return standin_cuda::kSuccess;
	}

	// Waits for the work enqueued before the call, not for later work.
	void synchronize()
	{
		std::unique_lock lock(mutex_);
		uint64_t target = enqueued_;
		work_done_.wait(lock, [&] { return completed_ >= target; });
	}

	bool idle()
	{
		std::lock_guard lock(mutex_);
		return completed_ == enqueued_;
	}

	bool is_current_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
	struct Work
	{
		CUhostFn fn;
		void *user_data;
	};

	void run()
	{
		on_driver_thread = true;
		std::unique_lock lock(mutex_);
		for (;;) {
			work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
			if (queue_.empty())
				return;
			Work work = queue_.front();
			queue_.pop_front();
			lock.unlock();
			work.fn(work.user_data);
			lock.lock();
			++completed_;
			work_done_.notify_all();
		}
	}

	std::mutex mutex_;
	std::condition_variable work_ready_;
	std::condition_variable work_done_;
	std::deque<Work> queue_;
	uint64_t enqueued_ = 0;
	uint64_t completed_ = 0;
	bool stopping_ = false;
	std::thread thread_; // last: starts once the members above exist
};

namespace {

// The streams alive now; a handle not among them is refused.
class StreamTable
{
public:
	CUresult create(CUstream *stream)
	{
		CUstream s = new (std::nothrow) CUstream_st;
		if (!s)
			return standin_cuda::kOutOfMemory;
		try {
			std::lock_guard lock(mutex_);
			live_.insert(s);
		} catch (const std::bad_alloc &) {
			delete s;
			return standin_cuda::kOutOfMemory;
		}
		*stream = s;
		return standin_cuda::kSuccess;
	}

	// Unlists the stream; the caller then destroys it.
	bool remove(CUstream stream)
	{
		std::lock_guard lock(mutex_);
		return live_.erase(stream) == 1;
	}

	CUstream resolve(CUstream stream)
	{
		if (names_default_stream(stream))
			return default_stream();
		std::lock_guard lock(mutex_);
		return live_.count(stream) ? stream : nullptr;
	}

	size_t count()
	{
		std::lock_guard lock(mutex_);
		return live_.size();
	}

private:
	// Started on first use and never destroyed, like the process's own.
	static CUstream default_stream()
	{
		static CUstream instance = new CUstream_st;
		return instance;
	}

	std::mutex mutex_;
	std::set<CUstream> live_;
};

StreamTable &streams()
{
	static auto *instance = new StreamTable;
	return *instance;
}

CUresult synchronize(const char *entry_point, CUstream stream)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	CUstream s = streams().resolve(stream);
	if (!s)
		return standin_cuda::kInvalidHandle;
	// A stream cannot wait for itself from inside one of its host functions.
	if (s->is_current_thread())
		return standin_cuda::kNotPermitted;
	s->synchronize();
	return standin_cuda::kSuccess;
}

CUresult query(const char *entry_point, CUstream stream)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	CUstream s = streams().resolve(stream);
	if (!s)
		return standin_cuda::kInvalidHandle;
	return s->idle() ? standin_cuda::kSuccess : standin_cuda::kNotReady;
}

CUresult launch_host_func(const char *entry_point, CUstream stream, CUhostFn fn, void *user_data)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	if (!fn)
		return standin_cuda::kInvalidValue;
	CUstream s = streams().resolve(stream);
	if (!s)
		return standin_cuda::kInvalidHandle;
	return s->enqueue(fn, user_data);
}

} // namespace

namespace {

// Work with state of its own, run once on the stream's thread.
void run_and_delete(void *work)
{
	auto *fn = static_cast<std::function<void()> *>(work);
	(*fn)();
	delete fn;
}

// The 32-bit word at an address of the unified address space.
uint32_t load32(CUdeviceptr address)
{
	if (!standin_cuda::is_device_address(address))
		return __atomic_load_n(reinterpret_cast<uint32_t *>(address), __ATOMIC_ACQUIRE);
	uint32_t value = 0;
	if (standin_cuda::access_device(address, sizeof value, [&](unsigned char *host) {
		    value = __atomic_load_n(reinterpret_cast<uint32_t *>(host), __ATOMIC_ACQUIRE);
	    }))
		standin_cuda::stream_work_failed("wait on a 32-bit value");
	return value;
}

void store32(CUdeviceptr address, uint32_t value)
{
	if (!standin_cuda::is_device_address(address)) {
		__atomic_store_n(reinterpret_cast<uint32_t *>(address), value, __ATOMIC_RELEASE);
		return;
	}
	if (standin_cuda::access_device(address, sizeof value, [&](unsigned char *host) {
		    __atomic_store_n(reinterpret_cast<uint32_t *>(host), value, __ATOMIC_RELEASE);
	    }))
		standin_cuda::stream_work_failed("write of a 32-bit value");
}

bool value_reached(uint32_t current, uint32_t value, unsigned int flags)
{
	switch (flags & 3) {
	case 0: return static_cast<int32_t>(current - value) >= 0; // GEQ, cyclic
	case 1: return current == value;                            // EQ
	case 2: return (current & value) != 0;                      // AND
	default: return (~(current | value)) != 0;                 // NOR
	}
}

CUresult wait_value32(const char *entry_point, CUstream stream, CUdeviceptr address, uint32_t value,
                      unsigned int flags)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	constexpr unsigned int kFlush = 1u << 30;
	if (!address || (address & 3) || (flags & ~(3u | kFlush)))
		return standin_cuda::kInvalidValue;
	return standin_cuda::enqueue_on_stream(stream, [=] {
		for (unsigned spins = 0; !value_reached(load32(address), value, flags); ++spins) {
			if (spins < 1000)
				std::this_thread::yield();
			else
				std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
	});
}

CUresult write_value32(const char *entry_point, CUstream stream, CUdeviceptr address, uint32_t value,
                       unsigned int flags)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	if (!address || (address & 3) || (flags & ~1u))
		return standin_cuda::kInvalidValue;
	return standin_cuda::enqueue_on_stream(stream, [=] { store32(address, value); });
}

// A copy in stream order; the ranges are checked when it is queued and
// again when it runs.
CUresult copy_async(const char *entry_point, CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream)
{
	if (CUresult r = standin_cuda::injected_fault(entry_point))
		return r;
	if (bytes && (!dst || !src))
		return standin_cuda::kInvalidValue;
	for (CUdeviceptr end : {dst, src})
		if (standin_cuda::is_device_address(end) &&
		    standin_cuda::access_device(end, bytes, [](unsigned char *) {}))
			return standin_cuda::kInvalidValue;
	return standin_cuda::enqueue_on_stream(stream, [=] {
		if (standin_cuda::copy_unified(dst, src, bytes))
			standin_cuda::stream_work_failed("asynchronous copy out of bounds");
	});
}

} // namespace

namespace standin_cuda {

CUresult enqueue_on_stream(CUstream stream, std::function<void()> work)
{
	CUstream s = streams().resolve(stream);
	if (!s)
		return kInvalidHandle;
	auto *fn = new (std::nothrow) std::function<void()>(std::move(work));
	if (!fn)
		return kOutOfMemory;
	CUresult r = s->enqueue(run_and_delete, fn);
	if (r)
		delete fn;
	return r;
}

void stream_work_failed(const char *what)
{
	fprintf(stderr, "stand-in CUDA driver: %s: illegal address in stream work\n", what);
	abort();
}

} // namespace standin_cuda

using namespace standin_cuda;

STANDIN_EXPORT CUresult cuStreamCreate(CUstream *stream, unsigned int flags)
{
	if (CUresult r = injected_fault("cuStreamCreate"))
		return r;
	constexpr unsigned int kNonBlocking = 1;
	if (!stream || (flags & ~kNonBlocking))
		return kInvalidValue;
	return streams().create(stream);
}

// Work already queued still runs; the call returns once it has.
STANDIN_EXPORT CUresult cuStreamDestroy_v2(CUstream stream)
{
	if (CUresult r = injected_fault("cuStreamDestroy_v2"))
		return r;
	if (names_default_stream(stream))
		return kInvalidHandle;
	CUstream s = streams().resolve(stream);
	if (!s)
		return kInvalidHandle;
	if (s->is_current_thread())
		return kNotPermitted;
	if (!streams().remove(s))
		return kInvalidHandle;
	delete s;
	return kSuccess;
}

STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream stream)
{
	return synchronize("cuStreamSynchronize", stream);
}

STANDIN_EXPORT CUresult cuStreamSynchronize_ptsz(CUstream stream)
{
	return synchronize("cuStreamSynchronize_ptsz", stream);
}

STANDIN_EXPORT CUresult cuStreamQuery(CUstream stream)
{
	return query("cuStreamQuery", stream);
}

STANDIN_EXPORT CUresult cuStreamQuery_ptsz(CUstream stream)
{
	return query("cuStreamQuery_ptsz", stream);
}

STANDIN_EXPORT CUresult cuLaunchHostFunc(CUstream stream, CUhostFn fn, void *user_data)
{
	return launch_host_func("cuLaunchHostFunc", stream, fn, user_data);
}

STANDIN_EXPORT CUresult cuLaunchHostFunc_ptsz(CUstream stream, CUhostFn fn, void *user_data)
{
	return launch_host_func("cuLaunchHostFunc_ptsz", stream, fn, user_data);
}

STANDIN_EXPORT CUresult cuStreamCreateWithPriority(CUstream *stream, unsigned int flags, int)
{
	if (CUresult r = injected_fault("cuStreamCreateWithPriority"))
		return r;
	// Priorities only order work between streams; every stream here has a
	// thread of its own, so all are served alike.
	constexpr unsigned int kNonBlocking = 1;
	if (!stream || (flags & ~kNonBlocking))
		return kInvalidValue;
	return streams().create(stream);
}

STANDIN_EXPORT CUresult cuStreamWaitValue32(CUstream stream, CUdeviceptr address, uint32_t value, unsigned int flags)
{
	return wait_value32("cuStreamWaitValue32", stream, address, value, flags);
}

STANDIN_EXPORT CUresult cuStreamWaitValue32_v2(CUstream stream, CUdeviceptr address, uint32_t value,
                                               unsigned int flags)
{
	return wait_value32("cuStreamWaitValue32_v2", stream, address, value, flags);
}

STANDIN_EXPORT CUresult cuStreamWriteValue32(CUstream stream, CUdeviceptr address, uint32_t value,
                                             unsigned int flags)
{
	return write_value32("cuStreamWriteValue32", stream, address, value, flags);
}

STANDIN_EXPORT CUresult cuStreamWriteValue32_v2(CUstream stream, CUdeviceptr address, uint32_t value,
                                                unsigned int flags)
{
	return write_value32("cuStreamWriteValue32_v2", stream, address, value, flags);
}

STANDIN_EXPORT CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream)
{
	return copy_async("cuMemcpyAsync", dst, src, bytes, stream);
}

STANDIN_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void *src, size_t bytes, CUstream stream)
{
	if (!is_device_address(dst))
		return kInvalidValue;
	return copy_async("cuMemcpyHtoDAsync_v2", dst, reinterpret_cast<uintptr_t>(src), bytes, stream);
}

STANDIN_EXPORT CUresult cuMemcpyDtoHAsync_v2(void *dst, CUdeviceptr src, size_t bytes, CUstream stream)
{
	if (!is_device_address(src))
		return kInvalidValue;
	return copy_async("cuMemcpyDtoHAsync_v2", reinterpret_cast<uintptr_t>(dst), src, bytes, stream);
}

STANDIN_EXPORT CUresult cuMemsetD8Async(CUdeviceptr dst, unsigned char value, size_t count, CUstream stream)
{
	if (CUresult r = injected_fault("cuMemsetD8Async"))
		return r;
	if (access_device(dst, count, [](unsigned char *) {}))
		return kInvalidValue;
	return enqueue_on_stream(stream, [=] {
		if (access_device(dst, count, [&](unsigned char *host) { memset(host, value, count); }))
			stream_work_failed("asynchronous fill out of bounds");
	});
}

// The GPU's copy kernel, for the testbed library that stands in for the
// kernels cuFile launches: at its turn in the stream it reads the three
// words {source, destination, bytes} at desc and copies.
STANDIN_EXPORT int orvex_testbed_cuda_launch_copy(CUstream stream, const void *desc)
{
	auto address = reinterpret_cast<uintptr_t>(desc);
	return enqueue_on_stream(stream, [address] {
		uint64_t words[3];
		if (copy_unified(reinterpret_cast<uintptr_t>(words), address, sizeof words) ||
		    copy_unified(words[1], words[0], words[2]))
			stream_work_failed("copy kernel");
	});
}

STANDIN_EXPORT int orvex_testbed_cuda_on_driver_thread(void)
{
	return on_driver_thread ? 1 : 0;
}

STANDIN_EXPORT int orvex_testbed_cuda_streams(void)
{
	return static_cast<int>(streams().count());
}
