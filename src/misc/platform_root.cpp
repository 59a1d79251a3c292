// Owns ORVEX_EXTRA_FSROOT: the one place that puts the platform root in
// front of a sysfs or procfs path, and the one size of it.
#include "misc/platform_root.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvex {

namespace {

// The environment is read on every call, so a host (or a test) that points
// the root elsewhere between two topology builds is followed.  The copy is
// per thread because getenv's storage may change under a later setenv.
thread_local char root_buf[kPlatformRootMax];

} // namespace

const char *platform_root() noexcept
{
	const char *env = getenv("ORVEX_EXTRA_FSROOT");
	if (!env)
		return "";
	// Trailing slashes go before the cut: cut first, a root padded with a
	// run of slashes could shrink to a short one that names another
	// directory.
	size_t len = strlen(env);
	while (len > 0 && env[len - 1] == '/')
		len--;
	if (len > sizeof(root_buf) - 1)
		len = sizeof(root_buf) - 1;
	memcpy(root_buf, env, len);
	root_buf[len] = '\0';
	return root_buf;
}

size_t platform_root_length() noexcept
{
	return strlen(platform_root());
}

int platform_path(char *buf, size_t size, const char *fmt, ...) noexcept
{
	const char *root = platform_root();
	size_t rootlen = strlen(root);
	va_list ap;

	if (size > 0)
		snprintf(buf, size, "%s", root);
	char *tail = buf + (rootlen < size ? rootlen : size);
	size_t tailsz = rootlen < size ? size - rootlen : 0;
	va_start(ap, fmt);
	int n = vsnprintf(tailsz > 0 ? tail : nullptr, tailsz, fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	return static_cast<int>(rootlen) + n;
}

bool platform_path_fits(int len, size_t limit) noexcept
{
	return len >= 0 && static_cast<size_t>(len) < limit;
}

} // namespace orvex
