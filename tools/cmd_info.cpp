// orvex-extra info [FILE...]: the build information line, what each
// transport would do on this machine, and which way given files are read.
#include <unistd.h>

#include <cstdio>
#include <map>

#include "cloud_probe.h"
#include "cufile_props.h"
#include "file_checks.h"
#include "json.h"
#include "loader.h"
#include "reports.h"
#include "text_grid.h"
#include "transport.h"

namespace cli {

// The key=value fields of the build line up to the revision; the cloud
// signature, when there is one, follows it.
static std::map<std::string, std::string> build_fields(const std::string &line, std::string &cloud)
{
	std::map<std::string, std::string> fields;
	size_t pos = 0;
	while (pos < line.size())
	{
		size_t comma = line.find(',', pos);
		std::string item =
		    line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
		auto eq = item.find('=');
		if (eq != std::string::npos)
			fields[item.substr(0, eq)] = item.substr(eq + 1);
		if (comma == std::string::npos)
			break;
		pos = comma + 1;
		if (item.compare(0, 8, "githash=") == 0)
		{
			cloud = line.substr(pos);
			break;
		}
	}
	return fields;
}

static std::string cufile_summary(const Library &lib)
{
	if (lib.cufile__driver_open_v2() != 0)
		return "the driver does not open (see the error above): every read fails";
	std::string line = cufile_properties(lib);
	lib.cufile__driver_close_v2();
	Json p = parse_json(line);
	const Json &nvfs = p["nvfs"];
	std::string flags;
	for (const Json &f : nvfs["driver_status_flags"].items)
		flags += (flags.empty() ? "" : ",") + f.text;
	return "driver opens (nvfs " + nvfs.str("major_version") + "." + nvfs.str("minor_version") +
	       ", file systems " + (flags.empty() ? "none" : flags) + ", largest request " +
	       nvfs.str("max_direct_io_size") +
	       " KiB): registered files are read straight into GPU "
	       "memory, files that refuse O_DIRECT or registration through the VFS fallback";
}

// Which way cuFile reads each file: its first page is read through
// cufile__read_file_iov_v3, and the library's report on opening the file
// says why it went the way it did.  A file that cannot be read gets its
// own line too; returns false when one could not.
static bool file_transports(const Library &lib, const std::vector<std::string> &paths,
                            const std::map<std::string, std::string> &refused)
{
	CudaDriver cuda(lib);
	DeviceBuffer buffer(cuda, size_t(sysconf(_SC_PAGESIZE)));
	TransportSession session(lib, cuda, TransportKind::Cufile, buffer);
	IoRequest first_page;
	first_page.add(0, 0, 1);
	TextGrid grid;
	bool all_read = true;
	const char *gpu = lib.simulated() ? "simulated GPU memory" : "GPU memory";
	for (const auto &path : paths)
	{
		if (auto it = refused.find(path); it != refused.end())
		{
			grid.row({"  " + path, "not read: " + it->second});
			all_read = false;
			continue;
		}
		DataFile file(path);
		ReportRecorder recorder;
		PageCounts n;
		try
		{
			n = session.read(path, first_page);
		}
		catch (const Failure &)
		{
			// The library's error is on standard error already.
			grid.row({"  " + path, "not read: the read failed (see the error above)"});
			all_read = false;
			continue;
		}
		std::string why;
		for (const Report &r : recorder.take())
			if (r.funcname == "__gpudirect__open_file" && r.level == 'I')
				why = r.message;
		if (file.size() == 0)
			grid.row({"  " + path, "empty: nothing to read"});
		else if (n.direct > 0)
			grid.row({"  " + path, std::string("cufile reads it straight into ") + gpu});
		else
			grid.row({"  " + path, "VFS fallback" + (why.empty() ? "" : " (" + why + ")")});
	}
	printf("files:\n%s", grid.str().c_str());
	return all_read;
}

int run_info(const Args &args)
{
	// Files that cannot be read are named one by one; when none can, the
	// tool stops before it loads anything.
	std::map<std::string, std::string> refused;
	std::vector<std::string> lines;
	for (const auto &path : args.positional)
	{
		try
		{
			DataFile check(path);
		}
		catch (const Failure &f)
		{
			refused[path] = f.what();
			lines.push_back(f.what());
		}
	}
	auto show_refused = [&] {
		for (const auto &line : lines)
			fprintf(stderr, "%s: %s\n", message_prefix().c_str(), line.c_str());
	};
	if (!args.positional.empty() && refused.size() == args.positional.size())
	{
		show_refused();
		throw Failure(EXIT_FAILED, "");
	}
	// Loading may run the tool again (stand-ins preloaded): say it once.
	const Library &lib = load_library(args);
	show_refused();
	std::string root = apply_root(args);
	std::string cloud;
	auto fields = build_fields(lib.build_line, cloud);

	printf("build:       %s\n", lib.build_line.empty()
	                                ? "(no orvex_extra_module_init in this library)"
	                                : lib.build_line.c_str());
	printf("library:     %s\n", lib.path.c_str());
	printf("platform:    %s, CUDA driver %s\n", lib.platform.c_str(), lib.cuda_path.c_str());
	if (lib.simulated())
		printf("             %s: nothing here was read by a real GPU\n", SIMULATED_NOTE);
	// Discovery follows directory order: a copy replays the machine's own
	// only where its snapshot recorded it.
	bool recorded = !root.empty() && access((root + "/LISTING_ORDER").c_str(), R_OK) == 0;
	printf("root:        %s%s\n", root.empty() ? "/" : root.c_str(),
	       root.empty() ? ""
	       : recorded   ? " (directories in the recorded listing order)"
	                    : " (no listing order recorded: directories in name order)");
	ProbeStory probe = explain_probe(root, cloud);
	printf("cloud:       %s\n", cloud.empty() ? probe.none.c_str() : cloud.c_str());
	printf("dmi:         %s\n", probe.dmi.c_str());
	printf("probe:       %s\n", probe.probe.c_str());
	printf("transports:\n");
	printf("  cufile       %s\n", cufile_summary(lib).c_str());
	printf("  cufile_async the same reads queued on a CUDA stream, completed by a host function\n");
	if (fields["nvme_vorna"] == "on")
		printf("  nvme_vorna   control file /proc/nvme-vorna present: the kernel driver copies "
		       "file pages into mapped GPU memory\n");
	else
		printf(
		    "  nvme_vorna   off: no /proc/nvme-vorna, so reads through the kernel driver fail\n");
	printf("  vfs          always: pread into a host buffer, then a copy to the GPU\n");
	printf("topology:    %s\n", fields["nvidia-fs"] == "on"
	                                ? "from the nvidia-fs peer-distance table"
	                                : "from the PCIe tree in sysfs (nvidia-fs is not loaded)");
	if (!args.positional.empty() && !file_transports(lib, args.positional, refused))
		return EXIT_FAILED;
	return 0;
}

} // namespace cli
