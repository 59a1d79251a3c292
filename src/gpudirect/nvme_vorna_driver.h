// The kernel NVMe driver's control descriptor, shared by mapping and reads.
#pragma once

namespace orvex {

// The descriptor of "/proc/nvme-vorna" while the driver is open, else -1.
int nvme_vorna_driver_fd() noexcept;

// One command on the control descriptor: ioctl's result, or -1 with EBADF
// while the driver is not open.
int nvme_vorna_command(unsigned long request, void *record) noexcept;

} // namespace orvex
