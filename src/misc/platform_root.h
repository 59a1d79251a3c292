// The file-system root under which every sysfs and procfs path of the
// platform is read (ORVEX_EXTRA_FSROOT, default "/"), so that discovery can
// run against a snapshot or a sample machine.  Paths of the host's own files
// (the files it reads, the directories it configures) are never re-rooted.
#pragma once

#include <cstddef>

namespace orvex {

// The root as a prefix: "" for "/" (or when unset/empty), otherwise the
// value of ORVEX_EXTRA_FSROOT without trailing slashes.
const char *platform_root() noexcept;
size_t platform_root_length() noexcept;

// Formats an absolute platform path ("/sys/...", "/proc/...") under the root
// into buf, with snprintf's contract: the result is the full length, and a
// result >= size means the path was cut.  Size path buffers as the design
// sizes them plus platform_root_length().
int platform_path(char *buf, size_t size, const char *fmt, ...) noexcept
	__attribute__((format(printf, 3, 4)));

} // namespace orvex
