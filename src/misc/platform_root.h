// The file-system root under which every sysfs and procfs path of the
// platform is read (ORVEX_EXTRA_FSROOT, default "/"), so that discovery can
// run against a snapshot or a sample machine, and the buffers such paths are
// built in.  Paths of the host's own files (the files it reads, the
// directories it configures) are never re-rooted.
#pragma once

#include <cstddef>

namespace orvex {

// The longest root, its terminating NUL included.  A longer
// ORVEX_EXTRA_FSROOT is cut to kPlatformRootMax - 1 bytes; every path below
// such a root is longer than the kernel takes, so a cut root never names
// another machine's files.
constexpr size_t kPlatformRootMax = 4096;

// The root as a prefix: "" for "/" (or when unset/empty), otherwise the
// value of ORVEX_EXTRA_FSROOT without trailing slashes.
const char *platform_root() noexcept;
size_t platform_root_length() noexcept;

// Formats an absolute platform path ("/sys/...", "/proc/...") under the root
// into buf, with snprintf's contract: the result is the full length, and a
// result >= size means the path was cut.
int platform_path(char *buf, size_t size, const char *fmt, ...) noexcept
	__attribute__((format(printf, 3, 4)));

// A buffer for a platform path whose own size limit is N bytes, with room
// for the root besides, so that a root never shortens the paths that fit.
template <size_t N>
struct PlatformPathBuf
{
	char str[N + kPlatformRootMax];
	size_t limit() const noexcept { return N + platform_root_length(); }
};

// True when a formatted platform path fitted its limit: a cut path names
// another file and is never opened.
bool platform_path_fits(int len, size_t limit) noexcept;

} // namespace orvex

// Formats a platform path into a PlatformPathBuf; true when it fitted.
#define ORVEX_PLATFORM_PATH(pb, ...)                                                               \
	orvex::platform_path_fits(orvex::platform_path((pb).str, (pb).limit(), __VA_ARGS__),           \
	                          (pb).limit())
