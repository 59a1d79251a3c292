// orvex-extra bench FILE: throughput of each transport reading the whole
// file into GPU memory, beside a plain pread of the same file measured in
// the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "file_checks.h"
#include "loader.h"
#include "text_grid.h"
#include "transport.h"

namespace cli {

namespace {

struct Result
{
	std::string name;
	double seconds;
	PageCounts counts;
};

// A bar on standard error when it is a terminal; nothing otherwise.
class Progress
{
public:
	explicit Progress(int total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
	~Progress()
	{
		if (shown_)
			fprintf(stderr, "\r%*s\r", 60, "");
	}
	void step(const std::string &what)
	{
		if (!shown_)
			return;
		done_++;
		int filled = done_ * 30 / total_;
		fprintf(stderr, "\r[%s%s] %-14s %d/%d", std::string(filled, '#').c_str(),
		        std::string(30 - filled, '.').c_str(), what.c_str(), done_, total_);
		fflush(stderr);
	}

private:
	int total_, done_ = 0;
	bool shown_;
};

double timed(int iterations, Progress &progress, const std::string &name, const std::function<void()> &once)
{
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < iterations; i++) {
		once();
		progress.step(name);
	}
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int run_bench(const Args &args)
{
	if (args.positional.size() != 1)
		usage_error("expected one FILE");
	int iterations = int(parse_count(args.get("iterations", "3"), "iteration count"));
	uint64_t chunk_pages = parse_count(args.get("chunk-pages", "256"), "chunk size");
	if (iterations < 1 || chunk_pages < 1 || chunk_pages > UINT32_MAX)
		usage_error("iterations and chunk pages must be at least 1");
	std::vector<TransportKind> kinds;
	if (args.has("transports")) {
		std::string list = args.get("transports") + ",";
		for (size_t pos = 0, comma; (comma = list.find(',', pos)) != std::string::npos; pos = comma + 1)
			kinds.push_back(transport_from_name(list.substr(pos, comma - pos)));
	}
	DataFile file(args.positional[0]);
	if (file.size() == 0)
		usage_error("'" + args.positional[0] + "' is empty");

	const Library &lib = load_library(args);
	if (kinds.empty())
		for (TransportKind k : all_transports())
			if (k != TransportKind::NvmeVorna || lib.build_line.find("nvme_vorna=on") != std::string::npos)
				kinds.push_back(k);

	const uint64_t page = file.page_size(), pages = file.pages();
	CudaDriver cuda(lib);
	DeviceBuffer buffer(cuda, pages * page);
	IoRequest request;
	for (uint64_t first = 0; first < pages; first += chunk_pages)
		request.add(first * page, uint32_t(first), uint32_t(std::min(chunk_pages, pages - first)));

	std::vector<Result> results;
	{
		// The bar is gone before the results are printed.
		Progress progress(int(kinds.size() + 1) * iterations);
		std::vector<char> host(chunk_pages * page);
		results.push_back({"pread", timed(iterations, progress, "pread", [&] {
			                   for (uint64_t pos = 0; pos < uint64_t(file.size()); pos += host.size())
				                   if (pread(file.fd(), host.data(), host.size(), off_t(pos)) <= 0)
					                   fail("pread failed");
		                   }), {}});
		for (TransportKind k : kinds) {
			TransportSession session(lib, cuda, k, buffer);
			Result r{transport_name(k), 0, {}};
			r.seconds = timed(iterations, progress, r.name, [&] { r.counts = session.read(args.positional[0], request); });
			results.push_back(r);
		}
	}

	double bytes = double(file.size()) * iterations, base = bytes / results[0].seconds;
	if (args.has("json")) {
		printf("{ \"file\" : \"%s\", \"bytes\" : %ld, \"iterations\" : %d, \"chunk_pages\" : %lu, \"results\" : [",
		       args.positional[0].c_str(), long(file.size()), iterations, (unsigned long) chunk_pages);
		for (size_t i = 0; i < results.size(); i++)
			printf("%s { \"transport\" : \"%s\", \"seconds\" : %.6f, \"mib_per_s\" : %.1f, \"direct_pages\" : %u, \"vfs_pages\" : %u }",
			       i ? "," : "", results[i].name.c_str(), results[i].seconds, bytes / results[i].seconds / (1 << 20),
			       results[i].counts.direct, results[i].counts.vfs);
		printf(" ] }\n");
		return 0;
	}
	TextGrid grid;
	grid.row({"transport", "MiB/s", "vs pread", "pages direct/vfs"});
	for (const auto &r : results) {
		char rate[32], ratio[32];
		snprintf(rate, sizeof(rate), "%.1f", bytes / r.seconds / (1 << 20));
		snprintf(ratio, sizeof(ratio), "%.2fx", bytes / r.seconds / base);
		grid.row({r.name, rate, ratio, r.name == "pread" ? "" : std::to_string(r.counts.direct) + "/" + std::to_string(r.counts.vfs)});
	}
	printf("%s: %ld bytes, %d iterations, chunks of %lu pages\n%s", args.positional[0].c_str(), long(file.size()),
	       iterations, (unsigned long) chunk_pages, grid.str().c_str());
	return 0;
}

} // namespace cli
