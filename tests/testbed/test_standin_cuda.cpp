// The stand-in CUDA driver: device memory that only bounds-checked copies
// reach, streams that run host functions in order on their driver thread,
// error names, and injected faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex_testbed.h"
#include "standin_cuda_api.h"

namespace {

// The same codes ErrorNamesAreTheDriversOwn maps to CUDA_ERROR_INVALID_VALUE and
// CUDA_ERROR_INVALID_HANDLE.
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kInvalidHandle = 400;

// EXPECT rather than ASSERT in the constructor and destructor: a failure is recorded but the test
// goes on.
class DeviceBuffer
{
public:
	explicit DeviceBuffer(size_t size) : size_(size) { EXPECT_EQ(cuMemAlloc_v2(&ptr_, size), 0); }
	~DeviceBuffer() { EXPECT_EQ(cuMemFree_v2(ptr_), 0); }
	CUdeviceptr ptr() const { return ptr_; }
	size_t size() const { return size_; }

private:
	CUdeviceptr ptr_ = 0;
	size_t size_;
};

class Stream
{
public:
	Stream() { EXPECT_EQ(cuStreamCreate(&stream_, 0), 0); }
	~Stream() { EXPECT_EQ(cuStreamDestroy_v2(stream_), 0); }
	CUstream get() const { return stream_; }

private:
	CUstream stream_ = nullptr;
};

class StandinCuda : public ::testing::Test
{
protected:
	// Runs after every test so armed faults and allocations do not carry into the next one.
	void TearDown() override { orvex_testbed_cuda_reset(); }
};

TEST_F(StandinCuda, DeviceMemoryIsApartFromHostMemoryAndCopiesRoundTrip)
{
	// Measured first because other allocations may already exist; after the inner scope the count
	// must return exactly here.
	size_t before = orvex_testbed_cuda_bytes_allocated();
	{
		DeviceBuffer buf(10000);
		EXPECT_GE(buf.ptr(), 0x7e0000000000ULL);
		EXPECT_EQ(orvex_testbed_cuda_bytes_allocated(), before + 10000);

		std::vector<unsigned char> in(10000), out(10000, 0xee);
		// i * 7 wraps at 256, so neighbouring bytes differ and an offset error in a copy shows.
		for (size_t i = 0; i < in.size(); i++)
			in[i] = static_cast<unsigned char>(i * 7);
		ASSERT_EQ(cuMemcpyHtoD_v2(buf.ptr(), in.data(), in.size()), 0);
		ASSERT_EQ(cuMemcpyDtoH_v2_ptds(out.data(), buf.ptr(), out.size()), 0);
		EXPECT_EQ(in, out);

		// Bytes 100..149 become 0x5a; reading 52 bytes from 99 gives out[0] = in[99], out[1..50] =
		// 0x5a and out[51] = in[150].
		ASSERT_EQ(cuMemsetD8_v2(buf.ptr() + 100, 0x5a, 50), 0);
		ASSERT_EQ(cuMemcpyDtoH_v2(out.data(), buf.ptr() + 99, 52), 0);
		EXPECT_EQ(out[0], in[99]);
		EXPECT_EQ(out[1], 0x5a);
		EXPECT_EQ(out[50], 0x5a);
		EXPECT_EQ(out[51], in[150]);
	}
	EXPECT_EQ(orvex_testbed_cuda_bytes_allocated(), before);
}

TEST_F(StandinCuda, EveryCopyStaysInsideOneAllocation)
{
	DeviceBuffer a(4096), b(4096);
	CUdeviceptr freed;
	ASSERT_EQ(cuMemAlloc_v2(&freed, 4096), 0);
	ASSERT_EQ(cuMemFree_v2(freed), 0);
	std::vector<unsigned char> host(3 * 4096);

	// Each case goes through all three entry points (HtoD, DtoH, memset), so the bounds rule holds
	// for every one of them.
	struct Case
	{
		const char *what;
		CUdeviceptr dst;
		size_t bytes;
		CUresult expected;
	} cases[] = {
		{"whole allocation", a.ptr(), 4096, 0},
		{"last byte", a.ptr() + 4095, 1, 0},
		{"one byte past the end", a.ptr() + 1, 4096, kInvalidValue},
		{"into the next allocation", a.ptr(), b.ptr() - a.ptr() + 1, kInvalidValue},
		{"before the first allocation", a.ptr() - 1, 1, kInvalidValue},
		{"just past the end", a.ptr() + 4096, 1, kInvalidValue},
		{"freed allocation", freed, 1, kInvalidValue},
		{"host pointer", reinterpret_cast<CUdeviceptr>(host.data()), 1, kInvalidValue},
		{"huge length", a.ptr() + 10, ~size_t{0} - 5, kInvalidValue},
	};
	// Refused copies are refused before they touch the host buffer.
	for (const Case &c : cases) {
		EXPECT_EQ(cuMemcpyHtoD_v2_ptds(c.dst, host.data(), c.bytes), c.expected) << c.what;
		EXPECT_EQ(cuMemcpyDtoH_v2(host.data(), c.dst, c.bytes), c.expected) << c.what;
		EXPECT_EQ(cuMemsetD8_v2(c.dst, 0, c.bytes), c.expected) << c.what;
	}
	// Freeing an address inside an allocation, not its start, is refused, as is a zero-byte
	// allocation.
	EXPECT_EQ(cuMemFree_v2(a.ptr() + 1), kInvalidValue);
	EXPECT_EQ(cuMemAlloc_v2(&freed, 0), kInvalidValue);
}

TEST_F(StandinCuda, AddressRangeAndPointerAttributesDescribeTheAllocation)
{
	DeviceBuffer buf(8192);
	CUdeviceptr base = 0;
	size_t size = 0;
	// Any address inside the allocation, here its last byte, maps back to its base and full size;
	// one past the end belongs to no allocation.
	ASSERT_EQ(cuMemGetAddressRange_v2(&base, &size, buf.ptr() + 8191), 0);
	EXPECT_EQ(base, buf.ptr());
	EXPECT_EQ(size, 8192u);
	EXPECT_EQ(cuMemGetAddressRange_v2(&base, &size, buf.ptr() + 8192), kInvalidValue);

	unsigned int memory_type = 0;
	EXPECT_EQ(cuPointerGetAttribute(&memory_type, 2 /* MEMORY_TYPE */, buf.ptr() + 5), 0);
	EXPECT_EQ(memory_type, 2u /* DEVICE */);
	CUdeviceptr start = 0;
	EXPECT_EQ(cuPointerGetAttribute(&start, 11 /* RANGE_START_ADDR */, buf.ptr() + 5), 0);
	EXPECT_EQ(start, buf.ptr());
	EXPECT_EQ(cuPointerGetAttribute(&memory_type, 2, 0x1000), kInvalidValue);
}

TEST_F(StandinCuda, HostFunctionsRunInOrderOnTheStreamsDriverThread)
{
	EXPECT_EQ(orvex_testbed_cuda_on_driver_thread(), 0);
	Stream stream;
	struct Log
	{
		std::vector<int> order;
		std::vector<int> on_driver_thread;
		std::thread::id thread;
	} log;
	struct Step
	{
		Log *log;
		int index;
	};
	std::vector<Step> steps;
	// All 200 steps are pushed before any launch, so the vector never reallocates and each &step
	// handed to the driver stays valid.
	for (int i = 0; i < 200; i++)
		steps.push_back({&log, i});
	for (Step &step : steps) {
		ASSERT_EQ(cuLaunchHostFunc_ptsz(stream.get(), [](void *p) {
			auto *s = static_cast<Step *>(p);
			// The first function records its thread; a later one on any other thread pushes -1,
			// which breaks both the size and the order checks.
			if (s->index == 0)
				s->log->thread = std::this_thread::get_id();
			else if (s->log->thread != std::this_thread::get_id())
				s->log->order.push_back(-1);
			// Pausing every 50 steps gives a driver that ran functions concurrently or out of
			// order a chance to reorder them.
			if (s->index % 50 == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			s->log->order.push_back(s->index);
			s->log->on_driver_thread.push_back(orvex_testbed_cuda_on_driver_thread());
		}, &step), 0);
	}
	ASSERT_EQ(cuStreamSynchronize_ptsz(stream.get()), 0);
	ASSERT_EQ(log.order.size(), 200u);
	for (int i = 0; i < 200; i++) {
		EXPECT_EQ(log.order[i], i);
		EXPECT_EQ(log.on_driver_thread[i], 1);
	}
	EXPECT_NE(log.thread, std::this_thread::get_id());
	// After synchronize the stream reports itself idle.
	EXPECT_EQ(cuStreamQuery(stream.get()), 0);
}

TEST_F(StandinCuda, DefaultStreamHandlesRunHostFunctionsOnADriverThread)
{
	// Handles 0, 1 and 2 are all accepted as streams without being created, yet destroying null is
	// refused.
	for (uintptr_t handle : {0, 1, 2}) {
		std::atomic<int> seen{-1};
		auto stream = reinterpret_cast<CUstream>(handle);
		ASSERT_EQ(cuLaunchHostFunc(stream, [](void *p) {
			static_cast<std::atomic<int> *>(p)->store(orvex_testbed_cuda_on_driver_thread());
		}, &seen), 0);
		ASSERT_EQ(cuStreamSynchronize(stream), 0);
		EXPECT_EQ(seen.load(), 1) << "stream handle " << handle;
	}
	EXPECT_EQ(cuStreamDestroy_v2(nullptr), kInvalidHandle);
}

TEST_F(StandinCuda, UnknownAndDestroyedStreamsAreRefused)
{
	CUstream gone;
	ASSERT_EQ(cuStreamCreate(&gone, 0), 0);
	ASSERT_EQ(cuStreamDestroy_v2(gone), 0);
	auto noop = [](void *) {};
	EXPECT_EQ(cuLaunchHostFunc_ptsz(gone, noop, nullptr), kInvalidHandle);
	EXPECT_EQ(cuStreamSynchronize_ptsz(gone), kInvalidHandle);
	EXPECT_EQ(cuStreamDestroy_v2(gone), kInvalidHandle);
	Stream stream;
	// A null host function is refused, and so is creating a stream with flags 0x80.
	EXPECT_EQ(cuLaunchHostFunc_ptsz(stream.get(), nullptr, nullptr), kInvalidValue);
	EXPECT_EQ(cuStreamCreate(&gone, 0x80), kInvalidValue);
}

TEST_F(StandinCuda, SynchronizeWaitsForSlowWorkAndDestroyDrainsTheQueue)
{
	std::atomic<int> done{0};
	auto slow = [](void *p) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		static_cast<std::atomic<int> *>(p)->fetch_add(1);
	};
	{
		Stream stream;
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(cuLaunchHostFunc_ptsz(stream.get(), slow, &done), 0);
		ASSERT_EQ(cuStreamSynchronize_ptsz(stream.get()), 0);
		EXPECT_EQ(done.load(), 3);
		// Queued just before the Stream destructor; done reaching 4 after the scope shows destroy
		// ran it instead of dropping it.
		ASSERT_EQ(cuLaunchHostFunc_ptsz(stream.get(), slow, &done), 0);
	}
	EXPECT_EQ(done.load(), 4);
}

TEST_F(StandinCuda, AStreamCannotWaitForItselfFromAHostFunction)
{
	Stream stream;
	struct Probe
	{
		CUstream stream;
		CUresult result = -1;
	} probe{stream.get()};
	ASSERT_EQ(cuLaunchHostFunc_ptsz(stream.get(), [](void *p) {
		auto *pr = static_cast<Probe *>(p);
		pr->result = cuStreamSynchronize_ptsz(pr->stream);
	}, &probe), 0);
	ASSERT_EQ(cuStreamSynchronize_ptsz(stream.get()), 0);
	// A host function waiting on its own stream could never finish; the driver answers 800
	// instead, and the outer synchronize still succeeds.
	EXPECT_EQ(probe.result, 800 /* NOT_PERMITTED */);
}

TEST_F(StandinCuda, ErrorNamesAreTheDriversOwn)
{
	struct
	{
		CUresult code;
		const char *name;
	} known[] = {
		{0, "CUDA_SUCCESS"},
		{1, "CUDA_ERROR_INVALID_VALUE"},
		{2, "CUDA_ERROR_OUT_OF_MEMORY"},
		{3, "CUDA_ERROR_NOT_INITIALIZED"},
		{400, "CUDA_ERROR_INVALID_HANDLE"},
		{719, "CUDA_ERROR_LAUNCH_FAILED"},
		{999, "CUDA_ERROR_UNKNOWN"},
	};
	for (const auto &k : known) {
		const char *name = nullptr;
		const char *text = nullptr;
		ASSERT_EQ(cuGetErrorName(k.code, &name), 0);
		EXPECT_STREQ(name, k.name);
		ASSERT_EQ(cuGetErrorString(k.code, &text), 0);
		EXPECT_NE(text, nullptr);
	}
	for (CUresult unknown : {-1, 6, 5011, 123456}) {
		// Preset so the check shows the driver wrote null for an unknown code, not merely left it
		// alone.
		const char *name = "untouched";
		EXPECT_EQ(cuGetErrorName(unknown, &name), kInvalidValue) << unknown;
		EXPECT_EQ(name, nullptr);
	}
}

TEST_F(StandinCuda, AnInjectedFaultFiresOnceAtTheNthCallOfThatEntryPoint)
{
	DeviceBuffer buf(64);
	char host[64] = {};
	// Calls are counted per entry point: the first two _ptds calls succeed, the plain _v2 call
	// does not count, the third returns 719 and the fourth succeeds again.
	orvex_testbed_cuda_fail("cuMemcpyHtoD_v2_ptds", 3, 719);
	EXPECT_EQ(cuMemcpyHtoD_v2_ptds(buf.ptr(), host, 8), 0);
	EXPECT_EQ(cuMemcpyHtoD_v2(buf.ptr(), host, 8), 0); // another entry point
	EXPECT_EQ(cuMemcpyHtoD_v2_ptds(buf.ptr(), host, 8), 0);
	EXPECT_EQ(cuMemcpyHtoD_v2_ptds(buf.ptr(), host, 8), 719);
	EXPECT_EQ(cuMemcpyHtoD_v2_ptds(buf.ptr(), host, 8), 0);

	orvex_testbed_cuda_fail("cuLaunchHostFunc_ptsz", 1, 2);
	orvex_testbed_cuda_fail("cuStreamSynchronize_ptsz", 2, 999);
	// Armed at call 1, the launch fails with 2 at once; synchronize is armed at call 2, so its
	// first call succeeds and reset clears the pending fault before the second.
	EXPECT_EQ(cuLaunchHostFunc_ptsz(nullptr, [](void *) {}, nullptr), 2);
	EXPECT_EQ(cuStreamSynchronize_ptsz(nullptr), 0);
	orvex_testbed_cuda_reset();
	EXPECT_EQ(cuStreamSynchronize_ptsz(nullptr), 0);
}

TEST_F(StandinCuda, ManyThreadsAllocateCopyAndUseStreamsAtOnce)
{
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([t, &failures] {
			CUstream stream;
			if (cuStreamCreate(&stream, 0) != 0) {
				failures++;
				return;
			}
			for (int i = 0; i < 50; i++) {
				CUdeviceptr p;
				// Sizes 1000 + i and fill value t + i differ per thread and round, so data
				// crossing between threads or allocations shows as a mismatch.
				std::vector<unsigned char> in(1000 + i, static_cast<unsigned char>(t + i)), out(in.size());
				if (cuMemAlloc_v2(&p, in.size()) != 0 ||
				    cuMemcpyHtoD_v2_ptds(p, in.data(), in.size()) != 0 ||
				    cuLaunchHostFunc_ptsz(stream, [](void *) {}, nullptr) != 0 ||
				    cuMemcpyDtoH_v2_ptds(out.data(), p, out.size()) != 0 || in != out ||
				    cuMemFree_v2(p) != 0)
					failures++;
			}
			if (cuStreamSynchronize_ptsz(stream) != 0 || cuStreamDestroy_v2(stream) != 0)
				failures++;
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
}

// Each thread has its own context stack, empty at first.
TEST_F(StandinCuda, ContextStacksArePerThread)
{
	std::thread([] {
		// ctx starts non-null so the check shows cuCtxGetCurrent writes null on an empty stack.
		CUcontext ctx = reinterpret_cast<CUcontext>(1), primary = nullptr;
		CUdevice device = -1;
		EXPECT_EQ(cuCtxGetCurrent(&ctx), 0);
		EXPECT_EQ(ctx, nullptr);
		EXPECT_EQ(cuCtxGetDevice(&device), 201);
		EXPECT_EQ(cuCtxPopCurrent_v2(&ctx), 201);
		ASSERT_EQ(cuDevicePrimaryCtxRetain(&primary, 0), 0);
		EXPECT_EQ(cuCtxPushCurrent_v2(primary), 0);
		// Pushed twice and popped once: one entry stays, which cuCtxSetCurrent(nullptr) then
		// replaces rather than pushes onto.
		EXPECT_EQ(cuCtxPushCurrent_v2(primary), 0);
		EXPECT_EQ(cuCtxGetDevice(&device), 0);
		EXPECT_EQ(device, 0);
		EXPECT_EQ(cuCtxPopCurrent_v2(&ctx), 0);
		EXPECT_EQ(ctx, primary);
		EXPECT_EQ(cuCtxSetCurrent(nullptr), 0); // empties the remaining place
		EXPECT_EQ(cuCtxGetCurrent(&ctx), 0);
		EXPECT_EQ(ctx, nullptr);
		EXPECT_EQ(cuCtxSetCurrent(primary), 0);
		// A new thread sees an empty stack although its creator has a current context.
		std::thread([] {
			CUcontext other = reinterpret_cast<CUcontext>(1);
			EXPECT_EQ(cuCtxGetCurrent(&other), 0);
			EXPECT_EQ(other, nullptr);
		}).join();
	}).join();
}

// A stream waiting on a 32-bit word (host or device memory) holds the work
// behind it until another thread writes the value; the copy kernel reads
// its descriptor only when the stream gets to it.
TEST_F(StandinCuda, StreamWaitsForTheValueThenCopiesInOrder)
{
	DeviceBuffer dev(8192);
	Stream stream;
	uint32_t *doorbell = nullptr;
	ASSERT_EQ(cuMemAllocHost_v2(reinterpret_cast<void **>(&doorbell), 4096), 0);
	*doorbell = 0;
	std::vector<unsigned char> src(3000, 0x5a), out(3000, 0);
	uint64_t desc[3] = {0, 0, 0};
	auto door = reinterpret_cast<CUdeviceptr>(doorbell);
	// Flag 1 waits for equality with 7; the copy is queued while desc is still all zero, and 9 is
	// written only after the copy.
	ASSERT_EQ(cuStreamWaitValue32_v2(stream.get(), door, 7, 1 /* equal */), 0);
	ASSERT_EQ(orvex_testbed_cuda_launch_copy(stream.get(), desc), 0);
	ASSERT_EQ(cuStreamWriteValue32_v2(stream.get(), door, 9, 0), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(cuStreamQuery(stream.get()), 600); // still waiting
	// Descriptor layout as read by the copy: source host address, destination device address (100
	// bytes in) and byte count.
	desc[0] = reinterpret_cast<uintptr_t>(src.data());
	desc[1] = dev.ptr() + 100;
	desc[2] = src.size();
	// Release ordering makes the descriptor writes visible to the driver thread before it sees 7.
	__atomic_store_n(doorbell, 7u, __ATOMIC_RELEASE);
	ASSERT_EQ(cuStreamSynchronize(stream.get()), 0);
	// 9 shows the queued write ran after the wait was satisfied.
	EXPECT_EQ(*doorbell, 9u);
	ASSERT_EQ(cuMemcpyDtoH_v2(out.data(), dev.ptr() + 100, out.size()), 0);
	EXPECT_EQ(out, src);
	EXPECT_EQ(cuMemFreeHost(doorbell), 0);
}

// Stream-ordered copies are checked against their allocation when queued;
// pinned host memory answers as host memory.
TEST_F(StandinCuda, AsyncCopiesAndPinnedMemory)
{
	DeviceBuffer dev(4096);
	Stream stream;
	std::vector<unsigned char> in(4096, 3), out(4096, 0);
	// Starting one byte in, 4096 bytes overrun the allocation by one and are refused when queued,
	// not when run.
	EXPECT_EQ(cuMemcpyHtoDAsync_v2(dev.ptr() + 1, in.data(), 4096, stream.get()), kInvalidValue);
	ASSERT_EQ(cuMemcpyHtoDAsync_v2(dev.ptr(), in.data(), 4096, stream.get()), 0);
	ASSERT_EQ(cuMemcpyDtoHAsync_v2(out.data(), dev.ptr(), 4096, stream.get()), 0);
	ASSERT_EQ(cuStreamSynchronize(stream.get()), 0);
	EXPECT_EQ(out, in);

	ASSERT_EQ(cuMemHostRegister_v2(out.data(), out.size(), 3), 0);
	// Registering a range that overlaps one already registered is refused.
	EXPECT_NE(cuMemHostRegister_v2(out.data() + 8, 8, 0), 0); // overlaps
	unsigned int memory_type = 0;
	EXPECT_EQ(cuPointerGetAttribute(&memory_type, 2, reinterpret_cast<CUdeviceptr>(out.data() + 5)), 0);
	EXPECT_EQ(memory_type, 1u); // host
	EXPECT_EQ(cuMemHostUnregister(out.data()), 0);
	// Once unregistered, the range is neither host nor device memory to the driver.
	EXPECT_EQ(cuPointerGetAttribute(&memory_type, 2, reinterpret_cast<CUdeviceptr>(out.data())), kInvalidValue);
}

} // namespace
