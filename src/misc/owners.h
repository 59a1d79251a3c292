// Scoped owners of what the library opens and allocates (descriptor,
// directory stream, FILE, heap string, heap block) and of a held mutex.
// Each lets go when its scope ends unless release() handed the resource on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>
#include <utility>

#include "misc/fatal_mutex.h"

namespace orvex {

// Owns one handle; Empty is the value that owns nothing.  A failed close
// is not reported: by then there is nothing left to do about it.
template <typename Handle, Handle Empty, void (*Release)(Handle) noexcept>
class Owned
{
public:
	explicit Owned(Handle handle = Empty) noexcept : handle_(handle) {}
	~Owned() { reset(); }
	Owned(Owned &&other) noexcept : handle_(other.release()) {}
	Owned &operator=(Owned &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	Owned(const Owned &) = delete;
	Owned &operator=(const Owned &) = delete;

	Handle get() const noexcept { return handle_; }
	explicit operator bool() const noexcept { return handle_ != Empty; }
	// Hands the handle to a new owner.
	Handle release() noexcept { return std::exchange(handle_, Empty); }
	// Lets go of the handle owned so far and takes `handle`.
	void reset(Handle handle = Empty) noexcept
	{
		Handle old = std::exchange(handle_, handle);
		if (old != Empty)
			Release(old);
	}

private:
	Handle handle_;
};

namespace owned_release {
inline void close_fd(int fd) noexcept { close(fd); }
inline void close_dir(DIR *dir) noexcept { closedir(dir); }
inline void close_file(FILE *file) noexcept { fclose(file); }
inline void free_string(char *text) noexcept { free(text); }
} // namespace owned_release

using UniqueFd = Owned<int, -1, owned_release::close_fd>;
using UniqueDir = Owned<DIR *, nullptr, owned_release::close_dir>;
using UniqueFile = Owned<FILE *, nullptr, owned_release::close_file>;
using UniqueString = Owned<char *, nullptr, owned_release::free_string>;

// Owns a block from malloc, calloc or realloc (a record whose size follows
// the name stored after it, say, or a plain buffer as UniqueMemory<void>).
struct FreeDeleter
{
	void operator()(void *block) const noexcept { free(block); }
};
template <typename T>
using UniqueMemory = std::unique_ptr<T, FreeDeleter>;

// Holds a mutex for one scope; unlock() lets go earlier.  Lock and unlock
// failures end the process (misc/fatal_mutex.h).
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
