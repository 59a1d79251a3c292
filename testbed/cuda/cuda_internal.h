// What the parts of the stand-in CUDA driver share: result codes (the
// driver's own numbers) and the injected-fault check every entry point makes.
#pragma once

#include "standin_cuda_api.h"

namespace standin_cuda {

enum Result : CUresult {
	kSuccess = 0,
	kInvalidValue = 1,
	kOutOfMemory = 2,
	kInvalidDevice = 101,
	kInvalidContext = 201,
	kInvalidHandle = 400,
	kNotReady = 600,
	kNotPermitted = 800,
};

// The result an injected fault makes this call of the entry point report,
// or kSuccess when none is due.
CUresult injected_fault(const char *entry_point);

} // namespace standin_cuda
