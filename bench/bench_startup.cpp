// Module start-up (orvex_extra_module_init) on sample machines, with the
// stand-in metadata service on the metadata address: what the cloud probe costs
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
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata_fixture.h"
#include "orvex_extra.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string &what)
{
	fprintf(stderr, "bench_startup: %s\n", what.c_str());
	exit(1);
}

// Paths the server was asked for since the last call, turned into vendors.
class VendorsAsked
{
public:
	explicit VendorsAsked(const cloud_test::MetadataServer &server) : server_(server) {}
	std::set<std::string> take()
	{
		std::vector<std::string> lines = server_.request_lines();
		std::set<std::string> vendors;
		for (size_t i = seen_; i < lines.size(); i++)
		{
			std::string target = lines[i].substr(lines[i].find(' ') + 1);
			for (const auto &[prefix, vendor] : {std::pair{"/latest/", "aws"}, {"/metadata/", "azure"},
			                                     {"/opc/", "oci"}, {"/computeMetadata/", "gcp"}})
				if (target.compare(0, strlen(prefix), prefix) == 0)
					vendors.insert(vendor);
		}
		seen_ = lines.size();
		return vendors;
	}

private:
	const cloud_test::MetadataServer &server_;
	size_t seen_ = 0;
};

struct Figures
{
	double median_ms, max_ms;
	long connections; // per start-up
	std::string vendors;
	bool identified;
};

Figures start_up(VendorsAsked &asked_of, const char *mode, int iterations)
{
	setenv("ORVEX_EXTRA_CLOUD_PROBE", mode, 1);
	std::vector<double> ms;
	long opens = cloud_test::net_counters().tcp_active_opens;
	std::set<std::string> vendors;
	bool identified = true;
	for (int i = 0; i < iterations; i++)
	{
		auto t0 = Clock::now();
		char *line = orvex_extra_module_init(160000);
		ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
		identified = identified && line && strstr(line, ",cloud-vendor=");
		free(line);
		for (const std::string &v : asked_of.take())
			vendors.insert(v);
	}
	long connections = (cloud_test::net_counters().tcp_active_opens - opens) / iterations;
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
	cloud_test::MetadataServer server(persona, {"--mode", server_mode});
	if (!server.running())
		die("the stand-in metadata server did not start");
	VendorsAsked asked_of(server);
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
		Figures f = start_up(asked_of, mode, n);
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
	// The probe must never leave the machine: the tests' own set-up refuses
	// outside scripts/netns.sh, then takes a namespace of our own with the
	// metadata address on its loopback.
	std::string why = cloud_test::enter_probe_netns(true);
	if (!why.empty())
		die(why);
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
