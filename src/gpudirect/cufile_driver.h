// The cuFile driver state the reads depend on: the properties saved when the
// driver was opened.
#pragma once

#include <cstdint>

namespace orvex {

// The largest request the asynchronous reads may issue, in bytes: the saved
// nvfs.max_direct_io_size (KiB) times 1024, or 0 while no properties were
// saved (the driver was never opened).
uint64_t cufile_max_request_bytes() noexcept;

} // namespace orvex
