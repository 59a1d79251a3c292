// GPU device addresses as reports print them (%p).
#pragma once

#include <cstdint>

#include "gpudirect/cuda_driver_api.h"

namespace orvex {

inline void *devptr_as_pointer(CUdeviceptr devptr) noexcept
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(devptr));
}

} // namespace orvex
