// Mutex calls whose failure ends the process at once.
#include "misc/fatal_mutex.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace orvex {

namespace {
// pthread calls return their error instead of setting errno; %m reads errno.
[[noreturn]] void die_on(const char *call, int error) noexcept
{
	errno = error;
	fprintf(stderr, "failed on %s: %m\n", call);
	_exit(1);
}
} // namespace

void mutex_init_or_die(pthread_mutex_t *mutex) noexcept
{
	if (int rc = pthread_mutex_init(mutex, nullptr); rc != 0)
		die_on("pthread_mutex_init", rc);
}

void mutex_lock_or_die(pthread_mutex_t *mutex) noexcept
{
	if (int rc = pthread_mutex_lock(mutex); rc != 0)
		die_on("pthread_mutex_lock", rc);
}

void mutex_unlock_or_die(pthread_mutex_t *mutex) noexcept
{
	if (int rc = pthread_mutex_unlock(mutex); rc != 0)
		die_on("pthread_mutex_unlock", rc);
}

} // namespace orvex
