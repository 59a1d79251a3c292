// Topology benchmark on the large sample machine (64 GPUs, 256 NVMe
// controllers, 4,096 block devices): the build against merely walking and
// reading the same sysfs files, and a path query against the realpath + stat
// it has to make.  Baselines are measured in the same run.
//
//   bench_topology [MACHINE_DIR]
//
// Without an argument the machine is written into a temporary directory with
// md0 bound to the device of the queried file.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvex_extra.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures two costs on a large sample machine: the library's topology build
// (orvex_init_optimal_gpus) against a Walk that opens and reads the same sysfs and proc files
// without building a model, and a path query (orvex_get_optimal_gpus_v2) against the realpath and
// stat it must make. Walk goes through the PCI roots, their functions, and the GPU, NVMe and
// InfiniBand attributes under them, then the block devices by number. Each timed build runs in a
// forked child that reports its seconds through a pipe. main creates a temporary directory and a
// file in it, optionally generates the machine there with md0 bound to that file's device, and
// takes medians over the rounds before removing the directory.
double seconds_of(const std::function<void()> &fn)
{
	auto t0 = Clock::now();
	fn();
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy and returns the upper middle, so an even count of 4 gives index 2; the vector must
// not be empty.
double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// ---- baseline: the reads of a build, without the model ----------------------

struct Walk
{
	explicit Walk(std::string r) : root(std::move(r)) {}

	std::string root;
	size_t files = 0;
	// One scratch buffer for every read; the data is discarded and only the count of opened files
	// is kept.
	char buf[4096];

	void read_file(const std::string &path)
	{
		int fd = open(path.c_str(), O_RDONLY);
		if (fd < 0)
			return;
		files++;
		(void)!read(fd, buf, sizeof(buf) - 1);
		close(fd);
	}

	template <typename Fn>
	void each_entry(const std::string &dir, Fn fn)
	{
		DIR *d = opendir(dir.c_str());
		if (!d)
			return;
		while (struct dirent *e = readdir(d))
			fn(e->d_name);
		closedir(d);
	}

	// Accepts a name with a dot, exactly two colons before it and none after, so "0000:3b:00.0"
	// passes while "pci0000:00" and "nvme" do not.
	static bool is_function(const char *name)
	{
		const char *dot = strchr(name, '.');
		return dot && std::count(name, dot, ':') == 2 && !strchr(dot, ':');
	}

	void functions(const std::string &dir)
	{
		// Every function looks up a GPU information file by its own name; where that file is
		// absent, open fails and the file is not counted.
		each_entry(dir, [&](const char *name) {
			if (!is_function(name))
				return;
			std::string dev = dir + "/" + name;
			read_file(root + "/proc/driver/nvidia/gpus/" + name + "/information");
			each_entry(dev + "/nvme", [&](const char *c) {
				if (strncmp(c, "nvme", 4) == 0)
					for (const char *a : {"model", "serial", "firmware_rev"})
						read_file(dev + "/nvme/" + c + "/" + a);
			});
			each_entry(dev + "/infiniband", [&](const char *c) {
				if (strncmp(c, "mlx", 3) == 0)
					for (const char *a : {"hca_type", "node_guid"})
						read_file(dev + "/infiniband/" + c + "/" + a);
			});
			// Recurses so that functions below bridges are reached as well.
			functions(dev);
		});
	}

	void block_device(const std::string &numbers)
	{
		std::string dev = root + "/sys/dev/block/" + numbers;
		char target[PATH_MAX];
		(void)!readlink(dev.c_str(), target, sizeof(target));
		// Checked in order: a partition reads its parent's dev, an md array reads its level, chunk
		// size and rd* members, and anything else names its NVMe controller by the last component
		// of its device link.
		if (access((dev + "/partition").c_str(), R_OK) == 0) {
			read_file(dev + "/../dev");
			return;
		}
		if (access((dev + "/md").c_str(), R_OK | X_OK) == 0) {
			read_file(dev + "/md/level");
			read_file(dev + "/md/chunk_size");
			each_entry(dev + "/md", [&](const char *name) {
				if (strncmp(name, "rd", 2) == 0)
					read_file(dev + "/md/" + name + "/block/dev");
			});
			return;
		}
		ssize_t n = readlink((dev + "/device").c_str(), target, sizeof(target) - 1);
		if (n <= 0)
			return;
		target[n] = '\0';
		const char *ctrl = strrchr(target, '/') ? strrchr(target, '/') + 1 : target;
		read_file(root + "/sys/class/nvme/" + ctrl + "/transport");
		read_file(root + "/sys/class/nvme/" + ctrl + "/address");
	}

	void run()
	{
		std::string devices = root + "/sys/devices";
		each_entry(devices, [&](const char *name) {
			unsigned domain, bus;
			// "pci0000:3a" gives domain 0x0 and bus 0x3a, so the affinity path becomes
			// "/pci_bus/0000:3a/cpuaffinity".
			if (sscanf(name, "pci%04x:%02x", &domain, &bus) != 2)
				return;
			char aff[64];
			snprintf(aff, sizeof(aff), "/pci_bus/%04x:%02x/cpuaffinity", domain, bus);
			read_file(devices + "/" + name + aff);
			functions(devices + "/" + name);
		});
		each_entry(root + "/sys/dev/block", [&](const char *name) {
			// Only numbered entries such as "259:0" are block devices.
			if (strchr(name, ':'))
				block_device(name);
		});
	}
};

// ---- the build, once per process ----------------------------------------------

double build_in_child(const std::string &root)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
		char *json = nullptr;
		// The child inherits the parent before any build, so each round times a whole build.
		double s = seconds_of([&] { json = orvex_init_optimal_gpus(nullptr); });
		if (!json)
			s = -1;
		free(json);
		(void)!write(fds[1], &s, sizeof(s));
		// _exit skips the atexit handlers and stdio flushing that the child shares with its
		// parent.
		_exit(0);
	}
	close(fds[1]);
	// Stays -1 when the child exits without writing, so a crashed build reads as failed.
	double s = -1;
	(void)!read(fds[0], &s, sizeof(s));
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	return s;
}

int generate_large(const std::string &out, const std::string &bind)
{
	std::string cmd = std::string("'") + ORVEX_PYTHON + "' '" + ORVEX_GENMACHINE +
			  "' --machine large --out '" + out + "' --bind " + bind;
	return system(cmd.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	char tmpl[] = "/tmp/orvex-bench-topology-XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("mkdtemp");
		return 1;
	}
	std::string tmp = tmpl;
	std::string file = tmp + "/table.dat";
	FILE *f = fopen(file.c_str(), "w");
	fputs("rows\n", f);
	fclose(f);

	std::string root;
	if (argc > 1) {
		root = argv[1];
	} else {
		struct stat st;
		// A file on device 259:3 gives "md0=259:3", so queries on the file reach md0.
		stat(file.c_str(), &st);
		root = tmp + "/large";
		std::string bind = "md0=" + std::to_string(major(st.st_dev)) + ":" +
				   std::to_string(minor(st.st_dev));
		printf("writing the large sample machine into %s ...\n", root.c_str());
		if (generate_large(root, bind) != 0) {
			fprintf(stderr, "genmachine.py failed\n");
			return 1;
		}
	}

	const int rounds = 7;
	Walk walk(root);
	walk.run(); // warm the caches for both sides
	std::vector<double> walks, builds;
	for (int i = 0; i < rounds; i++) {
		walks.push_back(seconds_of([&] {
			Walk w(root);
			w.run();
			walk.files = w.files;
		}));
		builds.push_back(build_in_child(root));
	}
	// Any negative round means a build failed.
	if (*std::min_element(builds.begin(), builds.end()) < 0) {
		fprintf(stderr, "orvex_init_optimal_gpus failed on %s\n", root.c_str());
		return 1;
	}
	double w = median(walks), b = median(builds);
	printf("topology build (median of %d)\n", rounds);
	printf("  walk and read the same files: %8.2f ms (%zu files)\n", w * 1e3, walk.files);
	printf("  orvex_init_optimal_gpus:      %8.2f ms   %.2fx the walk (target: within 3x)\n",
	       b * 1e3, b / w);

	setenv("ORVEX_EXTRA_FSROOT", root.c_str(), 1);
	// The queries run in this process, so it builds once here instead of in a child.
	char *json = orvex_init_optimal_gpus(nullptr);
	free(json);
	const int queries = 50000;
	char resolved[PATH_MAX];
	struct stat st;
	// The masks are ORed together and printed so that the query results are used.
	int64_t gpus = 0;
	std::vector<double> bases, asks;
	for (int i = 0; i < 5; i++) {
		bases.push_back(seconds_of([&] {
			for (int q = 0; q < queries; q++)
				if (!realpath(file.c_str(), resolved) || stat(resolved, &st) != 0)
					abort();
		}));
		asks.push_back(seconds_of([&] {
			for (int q = 0; q < queries; q++)
				gpus |= orvex_get_optimal_gpus_v2(file.c_str(), "optimal");
		}));
	}
	// Per-query seconds: 0.01 s over 50000 queries is 200 ns.
	double base = median(bases) / queries, ask = median(asks) / queries;
	printf("path query on md0 (median of 5 x %d)\n", queries);
	printf("  realpath + stat:              %8.0f ns\n", base * 1e9);
	printf("  orvex_get_optimal_gpus_v2:    %8.0f ns   %.2fx (target: within 1.5x), gpus=%lx\n",
	       ask * 1e9, ask / base, static_cast<unsigned long>(gpus));

	// FTW_DEPTH removes contents before their directory, and FTW_PHYS removes links without
	// following them.
	nftw(tmp.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
	     32, FTW_DEPTH | FTW_PHYS);
	return 0;
}
