// What the parts of the stand-in CUDA driver share: result codes (the
// driver's own numbers) and the injected-fault check every entry point makes.
#pragma once

#include <cstdint>
#include <functional>

#include "standin_cuda_api.h"

namespace standin_cuda {

enum Result : CUresult {
	kSuccess = 0,
	kInvalidValue = 1,
	kOutOfMemory = 2,
	kInvalidDevice = 101,
	kNotInitialized = 3,
	kInvalidContext = 201,
	kInvalidHandle = 400,
	kNotReady = 600,
	kNotPermitted = 800,
	kNotSupported = 801,
};

// The result an injected fault makes this call of the entry point report,
// or kSuccess when none is due.
CUresult injected_fault(const char *entry_point);

// The device's one context (the primary context; every context the driver
// hands out is this one).
CUcontext primary_context();

// Runs access(host address of dptr) while [dptr, dptr + bytes) lies inside
// one device allocation that stays allocated meanwhile; kInvalidValue when
// it does not.
CUresult access_device(CUdeviceptr dptr, size_t bytes, const std::function<void(unsigned char *)> &access);
bool is_device_address(CUdeviceptr address);
// A copy between any two addresses of the unified address space: device
// addresses are checked against their allocation, any other address is
// host memory.
CUresult copy_unified(CUdeviceptr dst, CUdeviceptr src, size_t bytes);

// Whether the address lies in host memory the driver pinned or registered.
bool is_pinned_host(CUdeviceptr address);

// Queues work behind everything already queued on the stream; it runs on
// the stream's driver thread.
CUresult enqueue_on_stream(CUstream stream, std::function<void()> work);
// A failure of stream-ordered work is a fault in the caller: the driver
// says so and ends the process, as a GPU fault ends the context.
[[noreturn]] void stream_work_failed(const char *what);

} // namespace standin_cuda
