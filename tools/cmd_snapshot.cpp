// orvex-extra snapshot DIR: copies the sysfs and procfs files that topology
// discovery reads into DIR, links kept as links, so that --root DIR replays
// this machine's topology elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "loader.h"
#include "pci_names.h"

namespace cli {

namespace {

void for_each_entry(const std::string &dir, const std::function<void(const std::string &)> &fn)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	for (const auto &n : names)
		fn(n);
}

class Snapshot
{
public:
	Snapshot(std::string source, std::string dest) : src_(std::move(source)), dst_(std::move(dest)) {}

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
		make_dirs(dst_ + real.substr(0, real.rfind('/')));
		std::string to = dst_ + real;
		if (S_ISLNK(st.st_mode)) {
			char target[PATH_MAX];
			ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
			if (n > 0) {
				target[n] = '\0';
				if (symlink(target, to.c_str()) == 0)
					links_++;
			}
		} else if (S_ISDIR(st.st_mode)) {
			make_dirs(to);
		} else if (S_ISREG(st.st_mode)) {
			copy_content(from, to);
		}
	}
	// The platform path with every link resolved, relative to the source.
	std::string resolve(const std::string &path) const
	{
		char buf[PATH_MAX];
		if (!realpath((src_ + path).c_str(), buf))
			return "";
		std::string r(buf);
		if (r.compare(0, src_.size(), src_) != 0)
			return "";
		r = r.substr(src_.size());
		return r.empty() ? "/" : r;
	}
	void copy_under(const std::string &dir, std::initializer_list<const char *> names)
	{
		for (const char *n : names)
			copy(dir + "/" + n);
	}
	// The entries of a platform directory.
	void for_each(const std::string &dir, const std::function<void(const std::string &)> &fn) const
	{
		for_each_entry(src_ + dir, fn);
	}
	int files() const { return files_; }
	int links() const { return links_; }

private:
	std::string src_, dst_;
	std::set<std::string> seen_;
	int files_ = 0, links_ = 0;

	std::string real_parent(const std::string &path) const
	{
		auto slash = path.rfind('/');
		std::string parent = slash == 0 ? "/" : resolve(path.substr(0, slash));
		if (parent.empty())
			return "";
		return (parent == "/" ? "" : parent) + path.substr(slash);
	}
	void make_dirs(const std::string &dir)
	{
		for (size_t pos = dst_.size() + 1; pos != std::string::npos; pos = dir.find('/', pos + 1))
			mkdir(dir.substr(0, pos).c_str(), 0755);
		mkdir(dir.c_str(), 0755);
	}
	void copy_content(const std::string &from, const std::string &to)
	{
		// sysfs files claim 4096 bytes whatever they hold: read until the end.
		int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
		if (in < 0)
			return;
		std::string data;
		char buf[8192];
		ssize_t n;
		while (data.size() < (1 << 20) && (n = read(in, buf, sizeof(buf))) > 0)
			data.append(buf, size_t(n));
		close(in);
		int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
	s.for_each(dir + "/pci_bus", [&](const std::string &bus) { s.copy(dir + "/pci_bus/" + bus + "/cpuaffinity"); });
	s.for_each(dir + "/nvme", [&](const std::string &ctrl) {
		std::string c = dir + "/nvme/" + ctrl;
		s.copy_under(c, {"model", "serial", "firmware_rev", "transport", "address", "dev"});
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
		if (n.compare(0, 3, "pci") == 0)
			copy_pci_tree(s, "/sys/devices/" + n);
	});
	s.for_each("/sys/class/pci_bus", [&](const std::string &bus) {
		s.copy("/sys/class/pci_bus/" + bus);
		s.copy_under("/sys/class/pci_bus/" + bus, {"cpuaffinity", "device"});
	});
	s.for_each("/sys/class/nvme", [&](const std::string &ctrl) {
		s.copy("/sys/class/nvme/" + ctrl);
		s.copy_under("/sys/class/nvme/" + ctrl, {"transport", "address", "model", "serial", "firmware_rev"});
	});
	s.for_each("/sys/class/nvme-subsystem", [&](const std::string &sub) {
		std::string dir = "/sys/class/nvme-subsystem/" + sub;
		s.copy(dir);
		s.for_each(dir, [&](const std::string &n) {
			if (n.compare(0, 4, "nvme") == 0)
				s.copy(dir + "/" + n);
		});
	});
	s.for_each("/sys/dev/block", [&](const std::string &dev) { copy_block_device(s, "/sys/dev/block/" + dev); });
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
	static const std::set<std::string> serials = {"product_serial", "board_serial", "chassis_serial",
	                                               "product_uuid"};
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
	printf("%d files and %d links from %s copied to %s; replay with: orvex-extra --root %s topology\n",
	       snapshot.files(), snapshot.links(), root.empty() ? "/" : root.c_str(), resolved, resolved);
	return 0;
}

} // namespace cli
