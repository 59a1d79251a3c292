// Readable texts for cuFile statuses.
#pragma once

#include <cstdint>

#include "gpudirect/cufile_api.h"

// The text of a status as a cuFile call returned it.
const char *__cuFileStrError(CUfileError_t status) noexcept;

// Reports a cuFile call that returned the failed status `st`: the message
// `fmt` (with its arguments) followed by ": " and the status text, errno EIO
// for the record (a definite code, not a stale one).  For library sources,
// which include misc/ereport.h.
#define ORVEX_CUFILE_ERROR_AS(func, st, fmt, ...)                                \
	do {                                                                         \
		errno = EIO;                                                             \
		ORVEX_ERROR_AS((func), fmt ": %s" __VA_OPT__(, ) __VA_ARGS__,            \
		               __cuFileStrError(st));                                    \
	} while (0)
#define ORVEX_CUFILE_ERROR(st, ...) ORVEX_CUFILE_ERROR_AS(__func__, st, __VA_ARGS__)

namespace orvex {
// The text of the negative bytes-read value an asynchronous read left behind.
const char *cufile_read_result_text(int64_t bytes_read) noexcept;
} // namespace orvex
