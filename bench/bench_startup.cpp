// Module start-up (orvex_extra_module_init) on sample machines, with the
// stand-in metadata service on 169.254.169.254: what the cloud probe costs
// when the DMI data decide whom to ask (ORVEX_EXTRA_CLOUD_PROBE=auto, the
// default) against asking the four vendors in turn (=always, the baseline).
//
//   scripts/netns.sh build/plain/bench/bench_startup [ITERATIONS]
//
// Scenes: a bare-metal server (dual-socket-8gpu) whose network silently
// drops the probe's packets (the stand-in never accepts, its queue full); a
// GCP VM (cloud-vm-gcp) whose service answers; a machine without DMI data
// (cloud-vm) on GCP.  Connection attempts are the network namespace's own
// TCP count (/proc/net/snmp), vendors asked come from the stand-in's log.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvex_extra.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string &what)
{
	fprintf(stderr, "bench_startup: %s\n", what.c_str());
	exit(1);
}

pid_t spawn(const std::vector<std::string> &argv, int out_fd = -1)
{
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (out_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
	pid_t pid;
	int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	return rc == 0 ? pid : -1;
}

bool run(const std::vector<std::string> &argv)
{
	pid_t pid = spawn(argv);
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only the loopback in this network namespace: the condition for anything
// that can reach the metadata address.
bool in_private_netns()
{
	std::ifstream in("/proc/self/net/dev");
	std::string line;
	int lineno = 0, others = 0, lo = 0;
	while (std::getline(in, line))
	{
		if (++lineno <= 2)
			continue;
		std::string name = line.substr(0, line.find(':'));
		name.erase(0, name.find_first_not_of(' '));
		(name == "lo" ? lo : others)++;
	}
	return lo == 1 && others == 0;
}

long tcp_active_opens()
{
	std::ifstream in("/proc/thread-self/net/snmp");
	std::string names, values;
	while (std::getline(in, names) && std::getline(in, values))
	{
		if (names.compare(0, 4, "Tcp:") != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string name, value;
		while (n >> name && v >> value)
			if (name == "ActiveOpens")
				return std::stol(value);
	}
	return -1;
}

// The stand-in metadata server, for one scene.
class Server
{
public:
	Server(const std::string &persona, const std::string &mode) : log_(temp_log())
	{
		int ready[2];
		if (pipe2(ready, O_CLOEXEC) != 0)
			die("pipe2 failed");
		pid_ = spawn({ORVEX_PYTHON, ORVEX_METADATA_SERVER, "--persona", persona, "--mode", mode, "--log", log_},
		             ready[1]);
		close(ready[1]);
		std::string said;
		char buf[64];
		struct pollfd pfd = {ready[0], POLLIN, 0};
		while (pid_ > 0 && said.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0)
		{
			ssize_t n = read(ready[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			said.append(buf, size_t(n));
		}
		close(ready[0]);
		if (said != "ready\n")
			die("the stand-in metadata server did not start");
	}
	~Server()
	{
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		unlink(log_.c_str());
	}
	// Vendors whose paths were requested since the last call.
	std::set<std::string> take_vendors()
	{
		std::ifstream in(log_);
		std::string line;
		std::set<std::string> vendors;
		for (int i = 0; std::getline(in, line); i++)
		{
			if (i < seen_)
				continue;
			seen_ = i + 1;
			std::string target = line.substr(line.find('\t') + 1);
			for (const auto &[prefix, vendor] : {std::pair{"/latest/", "aws"}, {"/metadata/", "azure"},
			                                     {"/opc/", "oci"}, {"/computeMetadata/", "gcp"}})
				if (target.compare(0, strlen(prefix), prefix) == 0)
					vendors.insert(vendor);
		}
		return vendors;
	}

private:
	static std::string temp_log()
	{
		char path[] = "/tmp/orvex-bench-startup-XXXXXX";
		int fd = mkstemp(path);
		if (fd < 0)
			die("mkstemp failed");
		close(fd);
		return path;
	}
	std::string log_;
	pid_t pid_ = -1;
	int seen_ = 0;
};

struct Figures
{
	double median_ms, max_ms;
	long connections; // per start-up
	std::string vendors;
	bool identified;
};

Figures start_up(Server &server, const char *mode, int iterations)
{
	setenv("ORVEX_EXTRA_CLOUD_PROBE", mode, 1);
	std::vector<double> ms;
	long opens = tcp_active_opens();
	std::set<std::string> vendors;
	bool identified = true;
	for (int i = 0; i < iterations; i++)
	{
		auto t0 = Clock::now();
		char *line = orvex_extra_module_init(160000);
		ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
		identified = identified && line && strstr(line, ",cloud-vendor=");
		free(line);
		for (const std::string &v : server.take_vendors())
			vendors.insert(v);
	}
	long connections = (tcp_active_opens() - opens) / iterations;
	std::sort(ms.begin(), ms.end());
	std::string asked;
	for (const char *v : {"aws", "azure", "oci", "gcp"})
		if (vendors.count(v))
			asked += (asked.empty() ? "" : ",") + std::string(v);
	return {ms[ms.size() / 2], ms.back(), connections, asked.empty() ? "none" : asked, identified};
}

void scene(const char *title, const std::string &machine, const std::string &persona,
           const std::string &server_mode, int iterations)
{
	struct stat st;
	if (stat(machine.c_str(), &st) != 0)
		die("no sample machine " + machine + " (build the sample_machines target)");
	setenv("ORVEX_EXTRA_FSROOT", machine.c_str(), 1);
	Server server(persona, server_mode);
	printf("%s\n", title);
	printf("  %-30s %10s %10s %12s  %-20s %s\n", "probe", "median ms", "max ms", "connections", "vendors asked",
	       "signature");
	struct Run
	{
		const char *mode, *label;
		int iterations;
	};
	for (const Run &r : {Run{"auto", "auto (DMI data decide)", iterations},
	                     Run{"always", "always (baseline: four in turn)", 3}})
	{
		const char *mode = r.mode, *label = r.label;
		int n = r.iterations;
		Figures f = start_up(server, mode, n);
		printf("  %-30s %10.3f %10.3f %12ld  %-20s %s\n", label, f.median_ms, f.max_ms, f.connections,
		       f.vendors.c_str(), f.identified ? "yes" : "no");
	}
}

} // namespace

int main(int argc, char **argv)
{
	int iterations = argc > 1 ? atoi(argv[1]) : 50;
	if (iterations < 1)
		die("usage: bench_startup [ITERATIONS]");
	// The probe must never leave the machine: refuse outside scripts/netns.sh,
	// then take a namespace of our own with the metadata address on its loopback.
	if (!in_private_netns())
		die("refusing to run outside a private network namespace: run it through scripts/netns.sh");
	if (unshare(CLONE_NEWNET) != 0 || !run({"ip", "link", "set", "lo", "up"}) ||
	    !run({"ip", "addr", "add", "169.254.169.254/32", "dev", "lo"}))
		die("cannot set up a network namespace with 169.254.169.254 (needs root)");
	unsetenv("ORVEX_EXTRA_EREPORT_LEVEL");
	const char *testbed = getenv("ORVEX_TESTBED_DIR");
	std::string machines = std::string(testbed ? testbed : ORVEX_TESTBED_DIR) + "/machines/";

	printf("module start-up, %d iterations (baseline 3)\n\n", iterations);
	scene("bare-metal server (dual-socket-8gpu), network silently drops the probe:", machines + "dual-socket-8gpu",
	      "none", "backlog", iterations);
	scene("\nGCP VM (cloud-vm-gcp), metadata service answers:", machines + "cloud-vm-gcp", "gcp", "serve",
	      iterations);
	scene("\nno DMI data (cloud-vm) on GCP: the usual order either way:", machines + "cloud-vm", "gcp", "serve",
	      iterations);
	return 0;
}
