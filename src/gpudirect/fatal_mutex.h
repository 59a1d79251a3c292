// Mutex calls whose failure ends the process at once: a lock whose state is
// unknown cannot guard the file table any more, and no clean-up is safe.
#pragma once

#include <pthread.h>

namespace orvex {

// On failure each prints "failed on pthread_mutex_<call>: %m" to standard
// error and calls _exit(1).
void mutex_init_or_die(pthread_mutex_t *mutex) noexcept;
void mutex_lock_or_die(pthread_mutex_t *mutex) noexcept;
void mutex_unlock_or_die(pthread_mutex_t *mutex) noexcept;

// Holds a mutex for one scope; unlock() lets go earlier.
class MutexGuard
{
public:
	explicit MutexGuard(pthread_mutex_t *mutex) noexcept : mutex_(mutex)
	{
		mutex_lock_or_die(mutex_);
	}
	~MutexGuard() { unlock(); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

	void unlock() noexcept
	{
		if (mutex_)
			mutex_unlock_or_die(mutex_);
		mutex_ = nullptr;
	}

private:
	pthread_mutex_t *mutex_;
};

} // namespace orvex
