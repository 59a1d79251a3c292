// Mutex calls whose failure ends the process at once: a lock whose state is
// unknown cannot guard anything any more, and no clean-up is safe.  Held
// for a scope with MutexGuard (misc/owners.h).
#pragma once

#include <pthread.h>

namespace orvex {

// On failure each prints "failed on pthread_mutex_<call>: %m" to standard
// error and calls _exit(1).
void mutex_init_or_die(pthread_mutex_t *mutex) noexcept;
void mutex_lock_or_die(pthread_mutex_t *mutex) noexcept;
void mutex_unlock_or_die(pthread_mutex_t *mutex) noexcept;

} // namespace orvex
