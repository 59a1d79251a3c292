// orvex-extra snapshot DIR: copies the sysfs and procfs files that topology
// discovery reads into DIR, links kept as links, so that --root DIR replays
// this machine's topology elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "loader.h"
#include "pci_names.h"

namespace cli {

namespace {

// Beside sys/ and proc/ in a snapshot; the stand-in that replays a snapshot
// lists the directories it records in this order.
constexpr const char *kListingOrderFile = "LISTING_ORDER";

// The entries of a directory in the order it lists them.
std::vector<std::string> list_directory(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

void for_each_entry(const std::string &dir, const std::function<void(const std::string &)> &fn)
{
	for (const auto &n : list_directory(dir))
		fn(n);
}

class Snapshot
{
public:
	// Every write goes below the descriptor of DIR, one component at a
	// time and never through a link, so the copy cannot land outside it.
	Snapshot(std::string source, std::string dest) : src_(std::move(source)), dst_(std::move(dest))
	{
		dst_fd_ = open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dst_fd_ < 0)
			fail("cannot open '" + dst_ + "': " + strerror(errno));
		if (!src_.empty())
			load_source_listings();
	}
	~Snapshot() { close(dst_fd_); }
	Snapshot(const Snapshot &) = delete;
	Snapshot &operator=(const Snapshot &) = delete;

	// Copies one platform path ("/sys/..."): a link as a link with the same
	// target text, a file with its content, a directory as an empty one.
	// Links on the way are followed, so everything lands at its real place.
	void copy(const std::string &path)
	{
		std::string real = real_parent(path);
		if (real.empty())
			return;
		struct stat st;
		std::string from = src_ + real;
		if (lstat(from.c_str(), &st) != 0 || !seen_.insert(real).second)
			return;
		auto slash = real.rfind('/');
		std::string name = real.substr(slash + 1);
		if (S_ISDIR(st.st_mode))
		{
			close(open_dirs(real));
			return;
		}
		int dir = open_dirs(real.substr(0, slash));
		if (S_ISLNK(st.st_mode))
		{
			char target[PATH_MAX];
			ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
			if (n > 0)
			{
				target[n] = '\0';
				if (symlinkat(target, dir, name.c_str()) == 0)
					links_++;
			}
		}
		else if (S_ISREG(st.st_mode))
		{
			copy_content(from, dir, name, dst_ + real);
		}
		close(dir);
	}
	// The platform path with every link resolved, relative to the source.
	std::string resolve(const std::string &path) const
	{
		char buf[PATH_MAX];
		if (!realpath((src_ + path).c_str(), buf))
			return "";
		std::string r(buf);
		// Below the source root only: "/a/rootx" is not below "/a/root".
		if (r.compare(0, src_.size(), src_) != 0 ||
		    (r.size() > src_.size() && r[src_.size()] != '/'))
			return "";
		r = r.substr(src_.size());
		return r.empty() ? "/" : r;
	}
	void copy_under(const std::string &dir, std::initializer_list<const char *> names)
	{
		for (const char *n : names)
			copy(dir + "/" + n);
	}
	// The entries of a platform directory, in its order, which is recorded:
	// discovery numbers GPUs in directory order, and sysfs has an order of
	// its own that a copy on another file system loses.
	void for_each(const std::string &dir, const std::function<void(const std::string &)> &fn)
	{
		std::vector<std::string> names = list_directory(src_ + dir);
		std::string real = resolve(dir);
		if (!src_.empty())
			replay_order(real, names);
		if (!real.empty() && !names.empty())
			listings_.emplace(real, names);
		for (const auto &n : names)
			fn(n);
	}
	// Walks a root complex once, wherever the kernel put it.
	bool first_visit(const std::string &root) { return walked_.insert(root).second; }
	// LISTING_ORDER in the snapshot: "/dir" lines, each followed by its
	// entries in the machine's order, one per line after a tab.
	void write_listings()
	{
		std::string text =
		    "# directory listings in the order of the machine the snapshot was taken on\n";
		for (const auto &[dir, names] : listings_)
		{
			if (dir.find('\n') != std::string::npos)
				continue;
			text += dir + "\n";
			for (const auto &n : names)
				if (n.find('\n') == std::string::npos)
					text += "\t" + n + "\n";
		}
		std::string to = dst_ + "/" + kListingOrderFile;
		int out = openat(dst_fd_, kListingOrderFile,
		                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (out < 0 || write(out, text.data(), text.size()) != ssize_t(text.size()))
			fail("cannot write '" + to + "': " + strerror(errno));
		close(out);
	}
	int files() const { return files_; }
	int links() const { return links_; }

private:
	std::string src_, dst_;
	int dst_fd_;
	std::set<std::string> seen_, walked_;
	std::map<std::string, std::vector<std::string>> listings_;
	int files_ = 0, links_ = 0;

	// A snapshot of a copy (a sample machine, another snapshot) keeps the
	// order the copy replays in: recorded first, then by name.
	void load_source_listings()
	{
		std::ifstream in(src_ + "/" + kListingOrderFile);
		std::string line;
		std::vector<std::string> *current = nullptr;
		while (std::getline(in, line))
		{
			if (!line.empty() && line[0] == '/')
				current = &source_listings_[line];
			else if (current && line.size() > 1 && line[0] == '\t')
				current->push_back(line.substr(1));
		}
	}
	void replay_order(const std::string &dir, std::vector<std::string> &names) const
	{
		auto found = source_listings_.find(dir);
		auto rank = [&](const std::string &n) {
			if (found == source_listings_.end())
				return size_t(0);
			auto it = std::find(found->second.begin(), found->second.end(), n);
			return size_t(it - found->second.begin());
		};
		std::stable_sort(names.begin(), names.end(),
		                 [&](const std::string &a, const std::string &b) {
			                 size_t ra = rank(a), rb = rank(b);
			                 return ra != rb ? ra < rb : a < b;
		                 });
	}
	std::map<std::string, std::vector<std::string>> source_listings_;

	std::string real_parent(const std::string &path) const
	{
		auto slash = path.rfind('/');
		std::string parent = slash == 0 ? "/" : resolve(path.substr(0, slash));
		if (parent.empty())
			return "";
		return (parent == "/" ? "" : parent) + path.substr(slash);
	}
	// Opens (creating on the way) the directory at the platform path "/a/b"
	// below DIR; a component that is a link, or "..", is refused.
	int open_dirs(const std::string &path)
	{
		int fd = fcntl(dst_fd_, F_DUPFD_CLOEXEC, 0);
		for (size_t pos = 1; fd >= 0 && pos <= path.size();)
		{
			size_t end = path.find('/', pos);
			if (end == std::string::npos)
				end = path.size();
			std::string name = path.substr(pos, end - pos);
			pos = end + 1;
			if (name.empty() || name == ".")
				continue;
			int next = -1, err = EINVAL;
			if (name != "..")
			{
				mkdirat(fd, name.c_str(), 0755);
				next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				err = errno;
			}
			close(fd);
			fd = next;
			errno = err;
		}
		if (fd < 0)
			fail("cannot create '" + dst_ + path + "' inside '" + dst_ + "': " +
			     (errno == ELOOP || errno == ENOTDIR ? "a link is in the way" : strerror(errno)));
		return fd;
	}
	void copy_content(const std::string &from, int dir, const std::string &name,
	                  const std::string &to)
	{
		// sysfs files claim 4096 bytes whatever they hold: read until the end.
		int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (in < 0)
			return;
		std::string data;
		char buf[8192];
		ssize_t n;
		while (data.size() < (1 << 20) && (n = read(in, buf, sizeof(buf))) > 0)
			data.append(buf, size_t(n));
		close(in);
		int out =
		    openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (out < 0)
			fail("cannot write '" + to + "': " + strerror(errno));
		bool ok = write(out, data.data(), data.size()) == ssize_t(data.size());
		close(out);
		if (!ok)
			fail("cannot write '" + to + "': " + strerror(errno));
		files_++;
	}
};

// A block device directory: what partition, md and NVMe resolution read.
void copy_block_device(Snapshot &s, const std::string &dev)
{
	s.copy(dev);
	s.copy_under(dev, {"dev", "partition", "device", "../dev", "md/level", "md/chunk_size"});
	s.copy(dev + "/dm/name");
	s.for_each(dev + "/slaves", [&](const std::string &n) {
		s.copy(dev + "/slaves/" + n);
		s.copy(dev + "/slaves/" + n + "/dev");
	});
	s.for_each(dev + "/md", [&](const std::string &n) {
		if (n.compare(0, 2, "rd") != 0)
			return;
		s.copy(dev + "/md/" + n);
		s.copy(dev + "/md/" + n + "/block");
		s.copy(dev + "/md/" + n + "/block/dev");
	});
}

// One PCI function and the devices below it, as discovery walks them.
void copy_pci_tree(Snapshot &s, const std::string &dir)
{
	s.copy(dir);
	s.copy_under(dir, {"vendor", "device", "class"});
	s.for_each(dir + "/pci_bus",
	           [&](const std::string &bus) { s.copy(dir + "/pci_bus/" + bus + "/cpuaffinity"); });
	s.for_each(dir + "/nvme", [&](const std::string &ctrl) {
		std::string c = dir + "/nvme/" + ctrl;
		s.copy_under(c,
		             {"model", "serial", "firmware_rev", "transport", "address", "dev", "device"});
	});
	s.for_each(dir + "/infiniband", [&](const std::string &hca) {
		s.copy_under(dir + "/infiniband/" + hca, {"hca_type", "node_guid"});
	});
	s.for_each(dir, [&](const std::string &child) {
		if (is_pci_address(child.c_str()))
			copy_pci_tree(s, dir + "/" + child);
	});
}

void take(Snapshot &s)
{
	s.for_each("/sys/devices", [&](const std::string &n) {
		if (n.compare(0, 3, "pci") == 0 && s.first_visit("/sys/devices/" + n))
			copy_pci_tree(s, "/sys/devices/" + n);
	});
	// Root buses elsewhere (Hyper-V puts them below the VMBus device), found
	// as discovery finds them: through the bus and function listings.
	auto root_complex_at = [&](const std::string &link) {
		std::string real = s.resolve(link);
		std::string name = real.substr(real.rfind('/') + 1);
		if (!real.empty() && name.compare(0, 3, "pci") == 0 && s.first_visit(real))
			copy_pci_tree(s, real);
	};
	s.for_each("/sys/class/pci_bus", [&](const std::string &bus) {
		s.copy("/sys/class/pci_bus/" + bus);
		s.copy_under("/sys/class/pci_bus/" + bus, {"cpuaffinity", "device"});
		root_complex_at("/sys/class/pci_bus/" + bus + "/device");
	});
	s.for_each("/sys/bus/pci/devices", [&](const std::string &fn) {
		s.copy("/sys/bus/pci/devices/" + fn);
		root_complex_at("/sys/bus/pci/devices/" + fn + "/..");
	});
	s.for_each("/sys/class/nvme", [&](const std::string &ctrl) {
		s.copy("/sys/class/nvme/" + ctrl);
		s.copy_under("/sys/class/nvme/" + ctrl,
		             {"transport", "address", "model", "serial", "firmware_rev", "device"});
	});
	s.for_each("/sys/class/nvme-subsystem", [&](const std::string &sub) {
		std::string dir = "/sys/class/nvme-subsystem/" + sub;
		s.copy(dir);
		s.for_each(dir, [&](const std::string &n) {
			if (n.compare(0, 4, "nvme") == 0)
				s.copy(dir + "/" + n);
		});
	});
	s.for_each("/sys/dev/block",
	           [&](const std::string &dev) { copy_block_device(s, "/sys/dev/block/" + dev); });
	s.for_each("/proc/driver/nvidia/gpus", [&](const std::string &gpu) {
		s.copy("/proc/driver/nvidia/gpus/" + gpu + "/information");
	});
	s.copy_under("/proc/driver/nvidia-fs", {"version", "peer_distance"});
}

// The firmware's identification, which the cloud probe reads.  The serial
// numbers and the UUID identify this very machine: they stay out of a
// snapshot that may be shared, unless asked for.
void copy_dmi(Snapshot &s, bool with_serials)
{
	static const std::set<std::string> serials = {"product_serial", "board_serial",
	                                              "chassis_serial", "product_uuid"};
	s.copy("/sys/class/dmi/id");
	s.for_each("/sys/class/dmi/id", [&](const std::string &n) {
		if (with_serials || !serials.count(n))
			s.copy("/sys/class/dmi/id/" + n);
	});
}

} // namespace

int run_snapshot(const Args &args)
{
	if (args.positional.size() != 1)
		usage_error("expected one DIR");
	std::string dest = args.positional[0];
	if (mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST)
		fail("cannot create '" + dest + "': " + strerror(errno));
	bool empty = true;
	for_each_entry(dest, [&](const std::string &) { empty = false; });
	if (!empty)
		usage_error("'" + dest + "' is not empty");
	char resolved[PATH_MAX];
	if (!realpath(dest.c_str(), resolved))
		fail("cannot resolve '" + dest + "': " + strerror(errno));

	std::string root = apply_root(args);
	Snapshot snapshot(root, resolved);
	take(snapshot);
	copy_dmi(snapshot, args.has("with-serials"));
	snapshot.write_listings();
	printf(
	    "%d files and %d links from %s copied to %s; replay with: orvex-extra --root %s topology\n",
	    snapshot.files(), snapshot.links(), root.empty() ? "/" : root.c_str(), resolved, resolved);
	return 0;
}

} // namespace cli
