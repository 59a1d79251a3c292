// Lists directories of a sample machine or snapshot in a fixed order.  sysfs
// lists a directory in an order of its own that stays the same from boot to
// boot; a copy on ext4 or tmpfs comes back in hash or creation order
// instead, which differs between file systems and kernels.  Discovery
// follows directory order (and GPU numbers follow discovery), so a process
// that reads a machine below ORVEX_EXTRA_FSROOT links this library (or
// preloads it) to see the same order everywhere:
// - a directory that the root's LISTING_ORDER file records (orvex-extra
//   snapshot writes it) lists its recorded entries in the recorded order,
//   then any others in name order;
// - every other directory lists in name order.
// The real DIR stays underneath, so dirfd and the rest work.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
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

// Recorded listings of one root: directory (relative to the root, as
// "/sys/...") to its entries' ranks.
using Recorded = std::map<std::string, std::unordered_map<std::string, size_t>>;

Recorded load_recorded(const std::string &root)
{
	Recorded recorded;
	std::ifstream in(root + "/LISTING_ORDER");
	std::string line;
	std::unordered_map<std::string, size_t> *current = nullptr;
	while (std::getline(in, line)) {
		if (!line.empty() && line[0] == '/')
			current = &recorded[line];
		else if (current && line.size() > 1 && line[0] == '\t')
			current->emplace(line.substr(1), current->size());
	}
	return recorded;
}

std::string real_path(const char *path)
{
	char buf[PATH_MAX];
	return realpath(path, buf) ? buf : "";
}

// The recorded ranks of the directory at real path `dir`, or none.
const std::unordered_map<std::string, size_t> *recorded_order(const std::string &dir)
{
	const char *env = getenv("ORVEX_EXTRA_FSROOT");
	if (!env || !*env || dir.empty())
		return nullptr;
	std::string root = real_path(env);
	if (root.empty() || root == "/" || dir.compare(0, root.size(), root) != 0 ||
	    dir.size() <= root.size() || dir[root.size()] != '/')
		return nullptr;
	static auto *roots = new std::map<std::string, Recorded>;
	auto it = roots->find(root);
	if (it == roots->end())
		it = roots->emplace(root, load_recorded(root)).first;
	auto found = it->second.find(dir.substr(root.size()));
	return found == it->second.end() ? nullptr : &found->second;
}

DIR *capture(DIR *dir, const std::string &path)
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
	std::lock_guard<std::mutex> lock(listings_mutex);
	const auto *ranks = recorded_order(path);
	auto rank = [&](const struct dirent &e) {
		if (!ranks)
			return size_t(0);
		auto r = ranks->find(e.d_name);
		return r == ranks->end() ? SIZE_MAX : r->second;
	};
	std::stable_sort(listing.entries.begin(), listing.entries.end(),
		  [&](const struct dirent &a, const struct dirent &b) {
			  size_t ra = rank(a), rb = rank(b);
			  return ra != rb ? ra < rb : strcmp(a.d_name, b.d_name) < 0;
		  });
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
	DIR *dir = real(name);
	return dir ? capture(dir, real_path(name)) : dir;
}

__attribute__((visibility("default"))) DIR *fdopendir(int fd)
{
	static fdopendir_fn real = next_definition<fdopendir_fn>("fdopendir");
	DIR *dir = real(fd);
	return dir ? capture(dir, real_path(("/proc/self/fd/" + std::to_string(fd)).c_str())) : dir;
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
