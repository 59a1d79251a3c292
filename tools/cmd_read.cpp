// orvex-extra read FILE: page ranges through one transport into GPU memory,
// then every byte compared with the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_checks.h"
#include "loader.h"
#include "page_ranges.h"
#include "transport.h"

namespace cli {

int run_read(const Args &args)
{
	if (args.positional.size() != 1)
		usage_error("expected one FILE");
	const std::string &path = args.positional[0];
	TransportKind kind = transport_from_name(args.get("transport", "cufile"));
	DataFile file(path);
	std::vector<PageRange> ranges =
	    args.has("pages")
	        ? parse_page_ranges(args.get("pages"))
	        : std::vector<PageRange>{{0, uint32_t(std::max<uint64_t>(file.pages(), 1))}};
	// Ranges are cut at the end of the file: pages that do not exist are
	// neither read nor counted, and GPU memory is taken for the file only.
	size_t clipped = 0;
	for (auto &r : ranges)
	{
		if (file.size() == 0)
			break;
		if (r.first >= file.pages())
			usage_error("page range " + std::to_string(r.first) + "+" + std::to_string(r.count) +
			            " starts past the end of '" + path + "' (" + std::to_string(file.pages()) +
			            " pages)");
		if (r.count > file.pages() - r.first)
		{
			r.count = uint32_t(file.pages() - r.first);
			clipped++;
		}
	}

	const Library &lib = load_library(args);
	CudaDriver cuda(lib);
	IoRequest request;
	uint64_t total = 0;
	for (const auto &r : ranges)
	{
		request.add(total * file.page_size(), r.first, r.count);
		total += r.count;
	}
	DeviceBuffer buffer(cuda, total * file.page_size());
	// A poisoned buffer: bytes that were not read cannot pass as read.
	cuda.fill(buffer.ptr(), 0xa5, buffer.size());
	PageCounts counts;
	{
		TransportSession session(lib, cuda, kind, buffer);
		counts = session.read(path, request);
	}
	uint64_t verified = file.verify(cuda, buffer, ranges);
	std::string cut =
	    clipped ? " (" + std::to_string(clipped) + " cut at the end of the file)" : "";
	printf(
	    "read '%s' through %s: %zu range%s%s, %lu pages (direct %u, vfs %u), %lu bytes verified\n",
	    path.c_str(), transport_name(kind), ranges.size(), ranges.size() == 1 ? "" : "s",
	    cut.c_str(), (unsigned long)total, counts.direct, counts.vfs, (unsigned long)verified);
	if (lib.simulated())
		printf("%s\n", SIMULATED_NOTE);
	return 0;
}

} // namespace cli
