// Stand-in CUDA driver: streams.  Each stream runs its work in order on a
// driver thread of its own, which is also where host functions run.
#include <condition_variable>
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

STANDIN_EXPORT int orvex_testbed_cuda_on_driver_thread(void)
{
	return on_driver_thread ? 1 : 0;
}

STANDIN_EXPORT int orvex_testbed_cuda_streams(void)
{
	return static_cast<int>(streams().count());
}
