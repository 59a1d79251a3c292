// Stands in front of libc's open, openat, ioctl and close: descriptors of
// the control file are served by the stand-in driver, all others go to the
// next definition in the lookup order (libc, or a sanitizer's interceptor).
// The interposed calls are defined here, so no fortified inline forms.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

#include <cstdio>
#include <cstdlib>

#include "common/export.h"
#include "nvme_vorna_standin.h"

namespace standin_nvme_vorna {
namespace {

template <typename Fn>
Fn next_definition(const char *name)
{
	void *sym = dlsym(RTLD_NEXT, name);
	if (!sym) {
		fprintf(stderr, "nvme_vorna stand-in: no definition of %s after it\n", name);
		abort();
	}
	return reinterpret_cast<Fn>(sym);
}

} // namespace

const RealCalls &real()
{
	static const RealCalls calls = {
		next_definition<decltype(RealCalls::open)>("open"),
		next_definition<decltype(RealCalls::openat)>("openat"),
		next_definition<decltype(RealCalls::open_2)>("__open_2"),
		next_definition<decltype(RealCalls::openat_2)>("__openat_2"),
		next_definition<decltype(RealCalls::ioctl)>("ioctl"),
		next_definition<decltype(RealCalls::close)>("close"),
	};
	return calls;
}

} // namespace standin_nvme_vorna

using namespace standin_nvme_vorna;

namespace {

// open's third argument exists only when the flags ask for a mode.
mode_t mode_argument(int flags, va_list ap)
{
	bool needs_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
	return needs_mode ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int noted(int fd, const char *path)
{
	if (fd >= 0 && names_control_file(path))
		adopt_if_control_file(fd);
	return fd;
}

} // namespace

STANDIN_EXPORT int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_argument(flags, ap);
	va_end(ap);
	return noted(real().open(path, flags, mode), path);
}

STANDIN_EXPORT int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_argument(flags, ap);
	va_end(ap);
	return noted(real().open(path, flags | O_LARGEFILE, mode), path);
}

STANDIN_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_argument(flags, ap);
	va_end(ap);
	return noted(real().openat(dirfd, path, flags, mode), path);
}

STANDIN_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_argument(flags, ap);
	va_end(ap);
	return noted(real().openat(dirfd, path, flags | O_LARGEFILE, mode), path);
}

// The checked forms that _FORTIFY_SOURCE builds call.
STANDIN_EXPORT int __open_2(const char *path, int flags)
{
	return noted(real().open_2(path, flags), path);
}

STANDIN_EXPORT int __open64_2(const char *path, int flags)
{
	return noted(real().open_2(path, flags | O_LARGEFILE), path);
}

STANDIN_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
	return noted(real().openat_2(dirfd, path, flags), path);
}

STANDIN_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	return noted(real().openat_2(dirfd, path, flags | O_LARGEFILE), path);
}

STANDIN_EXPORT int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (is_control_file(fd))
		return serve(request, arg);
	return real().ioctl(fd, request, arg);
}

STANDIN_EXPORT int close(int fd)
{
	// Forgotten first: once closed, the number may come back for another file.
	forget(fd);
	return real().close(fd);
}
