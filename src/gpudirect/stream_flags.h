// The flags each CUDA stream was registered with: a stream registered with
// the page-aligned-inputs promise must only ever see whole-page requests.
#pragma once

#include "gpudirect/cuda_driver_api.h"

namespace orvex {

// Remembers the stream's flags (replacing earlier ones); false when out of
// memory.
bool stream_flags_remember(CUstream stream, unsigned int flags) noexcept;
void stream_flags_forget(CUstream stream) noexcept;
// The flags the stream was registered with, 0 for a stream never registered.
unsigned int stream_flags_of(CUstream stream) noexcept;

} // namespace orvex
