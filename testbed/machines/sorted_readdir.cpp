// Lists every directory in name order.  sysfs lists a directory in an order
// of its own that stays the same from boot to boot; a sample machine copied
// onto ext4 or tmpfs comes back in hash or creation order instead, which
// differs between file systems and kernels.  Discovery follows directory
// order (and GPU numbers follow discovery), so a process that reads a sample
// machine links this library (or preloads it) to see the same order
// everywhere.  The real DIR stays underneath, so dirfd and the rest work.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct Listing
{
	std::vector<struct dirent> entries;
	size_t next = 0;
};

template <typename Fn>
Fn next_definition(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using opendir_fn = DIR *(*)(const char *);
using fdopendir_fn = DIR *(*)(int);
using readdir_fn = struct dirent *(*)(DIR *);
using closedir_fn = int (*)(DIR *);
using rewinddir_fn = void (*)(DIR *);

readdir_fn real_readdir()
{
	static readdir_fn fn = next_definition<readdir_fn>("readdir");
	return fn;
}

std::mutex listings_mutex;

// Built on first use: a directory may be opened before this library's
// static constructors have run.
std::unordered_map<DIR *, Listing> &listings()
{
	static auto *map = new std::unordered_map<DIR *, Listing>;
	return *map;
}

DIR *capture(DIR *dir)
{
	if (!dir)
		return dir;
	Listing listing;
	while (struct dirent *e = real_readdir()(dir)) {
		struct dirent copy;
		memset(&copy, 0, sizeof(copy));
		memcpy(&copy, e, offsetof(struct dirent, d_name) + strlen(e->d_name) + 1);
		listing.entries.push_back(copy);
	}
	std::sort(listing.entries.begin(), listing.entries.end(),
		  [](const struct dirent &a, const struct dirent &b) {
			  return strcmp(a.d_name, b.d_name) < 0;
		  });
	std::lock_guard<std::mutex> lock(listings_mutex);
	listings()[dir] = std::move(listing);
	return dir;
}

struct dirent *next_entry(DIR *dir)
{
	{
		std::lock_guard<std::mutex> lock(listings_mutex);
		auto it = listings().find(dir);
		if (it != listings().end()) {
			Listing &l = it->second;
			return l.next < l.entries.size() ? &l.entries[l.next++] : nullptr;
		}
	}
	return real_readdir()(dir);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) DIR *opendir(const char *name)
{
	static opendir_fn real = next_definition<opendir_fn>("opendir");
	return capture(real(name));
}

__attribute__((visibility("default"))) DIR *fdopendir(int fd)
{
	static fdopendir_fn real = next_definition<fdopendir_fn>("fdopendir");
	return capture(real(fd));
}

__attribute__((visibility("default"))) struct dirent *readdir(DIR *dir)
{
	return next_entry(dir);
}

// On x86-64 the two record layouts are the same.
__attribute__((visibility("default"))) struct dirent64 *readdir64(DIR *dir)
{
	return reinterpret_cast<struct dirent64 *>(next_entry(dir));
}

__attribute__((visibility("default"))) void rewinddir(DIR *dir)
{
	static rewinddir_fn real = next_definition<rewinddir_fn>("rewinddir");
	{
		std::lock_guard<std::mutex> lock(listings_mutex);
		auto it = listings().find(dir);
		if (it != listings().end())
			it->second.next = 0;
	}
	real(dir);
}

__attribute__((visibility("default"))) int closedir(DIR *dir)
{
	static closedir_fn real = next_definition<closedir_fn>("closedir");
	{
		std::lock_guard<std::mutex> lock(listings_mutex);
		listings().erase(dir);
	}
	return real(dir);
}

} // extern "C"
