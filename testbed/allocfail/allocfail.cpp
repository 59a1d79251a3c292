// Interposes the C allocator to fail the n-th allocation of one thread.
// Forwarding goes to glibc's __libc_* entry points, which neither allocate
// nor recurse; the counters are initial-exec thread locals, so touching them
// never allocates either.
#include "allocfail.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

#define AF_TLS __attribute__((tls_model("initial-exec"))) thread_local
AF_TLS bool armed = false;
AF_TLS long target = 0;
AF_TLS long seen = 0;
AF_TLS bool fired = false;

bool fail_this_one() noexcept
{
	if (!armed)
		return false;
	++seen;
	if (target > 0 && seen == target)
	{
		fired = true;
		errno = ENOMEM;
		return true;
	}
	return false;
}

} // namespace

extern "C" {

void allocfail_arm(long nth)
{
	target = nth;
	seen = 0;
	fired = false;
	armed = true;
}

long allocfail_disarm(void)
{
	armed = false;
	return seen;
}

int allocfail_fired(void)
{
	return fired ? 1 : 0;
}

void *malloc(size_t size)
{
	return fail_this_one() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t nmemb, size_t size)
{
	return fail_this_one() ? nullptr : __libc_calloc(nmemb, size);
}

void *realloc(void *ptr, size_t size)
{
	return fail_this_one() ? nullptr : __libc_realloc(ptr, size);
}

void free(void *ptr)
{
	__libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
	return fail_this_one() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	return memalign(alignment, size);
}

int posix_memalign(void **memptr, size_t alignment, size_t size)
{
	if (fail_this_one())
		return ENOMEM;
	void *p = __libc_memalign(alignment, size);
	if (!p)
		return ENOMEM;
	*memptr = p;
	return 0;
}

void *valloc(size_t size)
{
	return memalign(4096, size);
}

void *pvalloc(size_t size)
{
	return memalign(4096, (size + 4095) & ~static_cast<size_t>(4095));
}

} // extern "C"
