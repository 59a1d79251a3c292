// orvex-extra info [FILE...]: the build information line, what each
// transport would do on this machine, and which way given files are read.
#include <unistd.h>

#include <cstdio>
#include <map>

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
	while (pos < line.size()) {
		size_t comma = line.find(',', pos);
		std::string item = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
		auto eq = item.find('=');
		if (eq != std::string::npos)
			fields[item.substr(0, eq)] = item.substr(eq + 1);
		if (comma == std::string::npos)
			break;
		pos = comma + 1;
		if (item.compare(0, 8, "githash=") == 0) {
			cloud = line.substr(pos);
			break;
		}
	}
	return fields;
}

static std::string cufile_summary(const Library &lib)
{
	if (!lib.cufile__driver_open_v2 || !lib.cufile__get_property_v2)
		return "not built into this library yet";
	if (lib.cufile__driver_open_v2() != 0)
		return "the driver does not open (see the error above): every read fails";
	std::string line = cufile_properties(lib);
	if (lib.cufile__driver_close_v2)
		lib.cufile__driver_close_v2();
	Json p = parse_json(line);
	const Json &nvfs = p["nvfs"];
	std::string flags;
	for (const Json &f : nvfs["driver_status_flags"].items)
		flags += (flags.empty() ? "" : ",") + f.text;
	return "driver opens (nvfs " + nvfs.str("major_version") + "." + nvfs.str("minor_version") +
	       ", file systems " + (flags.empty() ? "none" : flags) + ", largest request " +
	       nvfs.str("max_direct_io_size") + " KiB): registered files are read straight into GPU "
	       "memory, files that refuse O_DIRECT or registration through the VFS fallback";
}

// Which way cuFile reads each file: its first page is read through
// cufile__read_file_iov_v3, and the library's report on opening the file
// says why it went the way it did.
static void file_transports(const Library &lib, const std::vector<std::string> &paths)
{
	CudaDriver cuda(lib);
	DeviceBuffer buffer(cuda, size_t(sysconf(_SC_PAGESIZE)));
	TransportSession session(lib, cuda, TransportKind::Cufile, buffer);
	IoRequest first_page;
	first_page.add(0, 0, 1);
	TextGrid grid;
	for (const auto &path : paths) {
		DataFile file(path);
		ReportRecorder recorder;
		PageCounts n = session.read(path, first_page);
		std::string why;
		for (const Report &r : recorder.take())
			if (r.funcname == "__gpudirect__open_file" && r.level == 'I')
				why = r.message;
		if (file.size() == 0)
			grid.row({"  " + path, "empty: nothing to read"});
		else if (n.direct > 0)
			grid.row({"  " + path, "cufile reads it straight into GPU memory"});
		else
			grid.row({"  " + path, "VFS fallback" + (why.empty() ? "" : " (" + why + ")")});
	}
	printf("files:\n%s", grid.str().c_str());
}

int run_info(const Args &args)
{
	for (const auto &path : args.positional)
		DataFile check(path);
	const Library &lib = load_library(args);
	std::string root = apply_root(args);
	std::string cloud;
	auto fields = build_fields(lib.build_line, cloud);

	printf("build:       %s\n", lib.build_line.empty() ? "(no orvex_extra_module_init in this library)" : lib.build_line.c_str());
	printf("library:     %s\n", lib.path.c_str());
	printf("platform:    %s, CUDA driver %s\n", lib.platform.c_str(), lib.cuda_path.c_str());
	// Discovery follows directory order: a copy replays the machine's own
	// only where its snapshot recorded it.
	bool recorded = !root.empty() && access((root + "/LISTING_ORDER").c_str(), R_OK) == 0;
	printf("root:        %s%s\n", root.empty() ? "/" : root.c_str(),
	       root.empty() ? "" : recorded ? " (directories in the recorded listing order)"
	                                    : " (no listing order recorded: directories in name order)");
	printf("cloud:       %s\n", cloud.empty() ? "not a cloud VM (no metadata service answered)" : cloud.c_str());
	printf("transports:\n");
	printf("  cufile       %s\n", cufile_summary(lib).c_str());
	printf("  cufile-async the same reads queued on a CUDA stream, completed by a host function\n");
	if (fields["nvme_vorna"] == "on")
		printf("  nvme_vorna   control file /proc/nvme-vorna present: the kernel driver copies "
		       "file pages into mapped GPU memory\n");
	else
		printf("  nvme_vorna   off: no /proc/nvme-vorna, so reads through the kernel driver fail\n");
	printf("  vfs          always: pread into a host buffer, then a copy to the GPU\n");
	printf("topology:    %s\n", fields["nvidia-fs"] == "on"
	                                ? "from the nvidia-fs peer-distance table"
	                                : "from the PCIe tree in sysfs (nvidia-fs is not loaded)");
	if (!args.positional.empty())
		file_transports(lib, args.positional);
	return 0;
}

} // namespace cli
