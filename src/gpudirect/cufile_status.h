// Readable texts for cuFile statuses.
#pragma once

#include <cstdint>

#include "gpudirect/cufile_api.h"

// The text of a status as a cuFile call returned it.
const char *__cuFileStrError(CUfileError_t status) noexcept;

namespace orvex {
// The text of the negative bytes-read value an asynchronous read left behind.
const char *cufile_read_result_text(int64_t bytes_read) noexcept;
} // namespace orvex
