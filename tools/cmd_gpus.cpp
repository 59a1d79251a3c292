// orvex-extra gpus PATH...: the GPU set of each path under a policy, and
// why: the configured directory, or the block device and what the library
// found out about it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "loader.h"
#include "reports.h"
#include "text_grid.h"
#include "topology_model.h"

namespace cli {

namespace {

std::string link_name(const std::string &link)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	buf[n] = '\0';
	std::string target(buf);
	return target.substr(target.rfind('/') + 1);
}

bool mentions(const std::string &message, const std::string &device)
{
	return message.find("[" + device + "]") != std::string::npos ||
	       message.find("'" + device + "'") != std::string::npos;
}

// Negative findings every device goes through on its way to an answer;
// they explain nothing by themselves.
bool routine(const std::string &message)
{
	return message.find("is not a partitioned block") != std::string::npos ||
	       message.find("not a md-raid volume") != std::string::npos ||
	       message.find("not a device-mapper volume") != std::string::npos;
}

// The library's own account of a block device, from the reports of its
// resolution: the 'I' verdict, and when that says the device is not
// capable, the findings that led there.
std::string device_account(const std::vector<Report> &reports, const std::string &device,
                           const std::string &sysfs_dev)
{
	std::string verdict, why;
	for (const Report &r : reports)
	{
		bool resolution =
		    r.funcname.compare(0, 9, "__blkdev_") == 0 || r.funcname == "sysfs_lookup_optimal_gpus";
		bool about = mentions(r.message, device) || r.message.find(sysfs_dev) != std::string::npos;
		if (!resolution || !about)
			continue;
		if (r.level == 'I')
			verdict = r.message;
		else if (r.level == 'D' && !routine(r.message))
			why += (why.empty() ? "" : "; ") + r.message;
	}
	if (verdict.find("not Drasilo capable") != std::string::npos)
		return "not capable: " + (why.empty() ? verdict : why);
	return verdict;
}

std::string explain(const std::string &path, const Topology &topo,
                    const std::vector<Report> &reports, const std::string &root)
{
	char resolved[PATH_MAX];
	struct stat st;
	if (!realpath(path.c_str(), resolved) || stat(resolved, &st) != 0)
		return "";
	std::string rp = resolved;
	if (S_ISDIR(st.st_mode))
		rp += '/';
	for (const auto &d : topo.dirs)
		if (rp.compare(0, d.dir.size(), d.dir) == 0)
			return "configured directory " + d.dir;

	unsigned major_ = major(st.st_dev), minor_ = minor(st.st_dev);
	std::string numbers = std::to_string(major_) + ":" + std::to_string(minor_);
	std::string sysfs = root + "/sys/dev/block/" + numbers;
	std::string name = link_name(sysfs);
	if (name.empty())
		name = "block(" + std::to_string(major_) + "," + std::to_string(minor_) + ")";
	std::string text = "device " + name + " (" + numbers + ")";
	std::string subject = name;
	if (access((sysfs + "/partition").c_str(), F_OK) == 0)
	{
		std::string disk = link_name(sysfs + "/..");
		char target[PATH_MAX];
		if (realpath((sysfs + "/..").c_str(), target))
		{
			std::string t(target);
			disk = t.substr(t.rfind('/') + 1);
		}
		text += ", partition of " + disk;
		subject = disk;
	}
	std::string account = device_account(reports, subject, "/" + numbers + "/");
	return account.empty() ? text : text + ": " + account;
}

} // namespace

int run_gpus(const Args &args)
{
	std::string policy = args.get("policy", "optimal");
	if (policy != "optimal" && policy != "numa" && policy != "system")
		usage_error("unknown policy '" + policy + "' (optimal, numa or system)");
	if (args.positional.empty())
		usage_error("expected at least one PATH");
	const Library &lib = load_library(args);
	std::string root = apply_root(args);
	auto query = LIB_CALL(lib, orvex_get_optimal_gpus_v2);

	std::vector<Report> reports;
	std::string report;
	{
		// Block devices are resolved while the topology is built: what the
		// library finds out about them then is the explanation later.
		ReportRecorder recorder;
		std::string config = args.get("config");
		InputCheck config_check("apply_manual_config", "bad --config");
		char *text =
		    LIB_CALL(lib, orvex_init_optimal_gpus)(args.has("config") ? config.c_str() : nullptr);
		if (!text)
			lib.failed("orvex_init_optimal_gpus");
		report = text;
		free(text);
		reports = recorder.take();
	}
	Topology topo = topology_from_report(report);

	int status = 0;
	TextGrid grid;
	for (const auto &path : args.positional)
	{
		ReportRecorder recorder;
		int64_t mask = query(path.c_str(), policy.c_str());
		auto more = recorder.take();
		if (mask < 0)
		{
			status = EXIT_FAILED;
			continue;
		}
		reports.insert(reports.end(), more.begin(), more.end());
		grid.row(
		    {path, "GPUs " + format_gpu_set(uint64_t(mask)), explain(path, topo, reports, root)});
	}
	fputs(grid.str().c_str(), stdout);
	if (grid.str().find("  not capable: ") != std::string::npos)
		printf(
		    "\nnot capable: the device is not local NVMe storage, a partition of it or an md RAID-0\n"
		    "volume of such; the library finds no GPU near it, so the optimal and numa policies\n"
		    "give its paths no GPUs.\n");
	return status;
}

} // namespace cli
