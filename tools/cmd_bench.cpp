// orvex-extra bench FILE: throughput of each transport reading the whole
// file into GPU memory, beside a plain pread of the same file measured in
// the same run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
	bool simulated = false;
	std::vector<double> seconds; // one per iteration
	// Every iteration of a transport overwrites this, so it holds the last iteration's page
	// counts; the pread row keeps the default counts.
	PageCounts counts;
};

// A bar on standard error when it is a terminal; nothing otherwise.
class Progress
{
public:
	// Whether standard error is a terminal is decided once, at construction; when it is not, step
	// and the destructor print nothing.
	explicit Progress(int total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
	~Progress()
	{
		// Overwrites the bar with 60 spaces and returns the cursor, so the results start on a
		// clean line.
		if (shown_)
			fprintf(stderr, "\r%*s\r", 60, "");
	}
	void step(const std::string &what)
	{
		if (!shown_)
			return;
		done_++;
		// The bar is 30 cells wide: with 12 steps in all, the fifth step fills 5*30/12 = 12 cells
		// with '#' and leaves 18 dots.
		int filled = done_ * 30 / total_;
		fprintf(stderr, "\r[%s%s] %-14s %d/%d", std::string(filled, '#').c_str(),
		        std::string(30 - filled, '.').c_str(), what.c_str(), done_, total_);
		fflush(stderr);
	}

private:
	int total_, done_ = 0;
	bool shown_;
};

// How the pread baseline reads: from the page cache as it is, after the
// file's pages were dropped from it (before every iteration of every
// reader, so that all of them start cold), or with O_DIRECT.
enum class Baseline
{
	PageCache,
	Cold,
	Direct
};

Baseline baseline_from_name(const std::string &name)
{
	if (name == "page-cache")
		return Baseline::PageCache;
	if (name == "cold")
		return Baseline::Cold;
	if (name == "direct")
		return Baseline::Direct;
	usage_error("unknown baseline '" + name + "' (direct, cold or page-cache)");
}

const char *baseline_text(Baseline b)
{
	switch (b)
	{
		case Baseline::PageCache: return "pread from the page cache";
		case Baseline::Cold:
			return "pread with the file dropped from the page cache before each iteration";
		case Baseline::Direct: return "pread with O_DIRECT";
	}
	return "";
}

// The file through its own descriptor: O_DIRECT for that baseline (-1
// when the file system refuses it), the data file's otherwise.
class BaselineReader
{
public:
	// baseline is a reference: when the O_DIRECT open fails it is changed to Cold here, and
	// run_bench compares it with the baseline it asked for so it can report the change.
	BaselineReader(const DataFile &file, const std::string &path, Baseline &baseline,
	               uint64_t chunk)
	    : file_(file), chunk_(chunk)
	{
		if (baseline == Baseline::Direct)
		{
			fd_ = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NONBLOCK);
			if (fd_ < 0)
				baseline = Baseline::Cold; // tmpfs and a few others
		}
		size_t align = size_t(file.page_size());
		// aligned_alloc takes a size that is a multiple of the alignment, so the chunk is rounded
		// up to whole pages; page-aligned memory is also what O_DIRECT reads need.
		buffer_ = static_cast<char *>(aligned_alloc(align, (chunk + align - 1) / align * align));
		if (!buffer_)
			fail("out of memory for the pread buffer");
	}
	~BaselineReader()
	{
		free(buffer_);
		if (fd_ >= 0)
			close(fd_);
	}
	BaselineReader(const BaselineReader &) = delete;
	BaselineReader &operator=(const BaselineReader &) = delete;

	void read_all() const
	{
		int fd = fd_ >= 0 ? fd_ : file_.fd();
		// Each step reads one chunk at its offset, and the last read may return fewer bytes; a
		// return of zero or an error at any offset before the end ends the tool.
		for (uint64_t pos = 0; pos < uint64_t(file_.size()); pos += chunk_)
			if (pread(fd, buffer_, chunk_, off_t(pos)) <= 0)
				fail(std::string("pread failed: ") + strerror(errno));
	}

private:
	const DataFile &file_;
	uint64_t chunk_;
	int fd_ = -1;
	char *buffer_ = nullptr;
};

// before runs outside the measured span, so dropping the page cache is not counted in the time;
// the bar advances once per iteration.
std::vector<double> timed(int iterations, Progress &progress, const std::string &name,
                          const std::function<void()> &before, const std::function<void()> &once)
{
	std::vector<double> seconds;
	for (int i = 0; i < iterations; i++)
	{
		before();
		auto start = std::chrono::steady_clock::now();
		once();
		seconds.push_back(
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		progress.step(name);
	}
	return seconds;
}

// MiB/s of each iteration: the median, and the slowest and fastest.
struct Rates
{
	double median, low, high;
};

Rates rates(const std::vector<double> &seconds, double bytes)
{
	std::vector<double> r;
	for (double s : seconds)
		r.push_back(bytes / std::max(s, 1e-9) / (1 << 20));
	std::sort(r.begin(), r.end());
	size_t n = r.size();
	// After sorting, front is the slowest rate and back the fastest; an even count takes the mean
	// of the middle two, so 100, 200, 300 and 400 MiB/s give 250.
	double median = n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
	return {median, r.front(), r.back()};
}

std::string fixed(double v, int decimals = 1, const char *suffix = "")
{
	char text[48];
	snprintf(text, sizeof(text), "%.*f%s", decimals, v, suffix);
	return text;
}

} // namespace

int run_bench(const Args &args)
{
	if (args.positional.size() != 1)
		usage_error("expected one FILE");
	const std::string &path = args.positional[0];
	int iterations = int(parse_count(args.get("iterations", "3"), "iteration count"));
	uint64_t chunk_pages = parse_count(args.get("chunk-pages", "256"), "chunk size");
	// Chunk page counts go to IoRequest::add as uint32_t, hence the upper bound.
	if (iterations < 1 || chunk_pages < 1 || chunk_pages > UINT32_MAX)
		usage_error("iterations and chunk pages must be at least 1");
	if (iterations > 1000)
		usage_error("at most 1000 iterations");
	Baseline baseline = baseline_from_name(args.get("baseline", "direct"));
	std::vector<TransportKind> kinds;
	if (args.has("transports"))
	{
		// The appended comma lets the loop take the last name too: "a,b" becomes "a,b," and yields
		// a, then b.
		std::string list = args.get("transports") + ",";
		for (size_t pos = 0, comma; (comma = list.find(',', pos)) != std::string::npos;
		     pos = comma + 1)
			kinds.push_back(transport_from_name(list.substr(pos, comma - pos)));
	}
	DataFile file(path);
	if (file.size() == 0)
		usage_error("'" + path + "' is empty");

	const Library &lib = load_library(args);
	// Without --transports every transport is measured, except nvme_vorna, which is included only
	// when the build line reports nvme_vorna=on.
	if (kinds.empty())
		for (TransportKind k : all_transports())
			if (k != TransportKind::NvmeVorna ||
			    lib.build_line.find("nvme_vorna=on") != std::string::npos)
				kinds.push_back(k);

	const uint64_t page = file.page_size(), pages = file.pages();
	CudaDriver cuda(lib);
	// One device buffer holds the whole file, and every transport reads into it.
	DeviceBuffer buffer(cuda, pages * page);
	IoRequest request;
	// There is one entry per chunk, giving the file offset, the first page in the buffer and the
	// page count; 600 pages in chunks of 256 give 256, 256 and 88 pages, starting at pages 0, 256
	// and 512.
	for (uint64_t first = 0; first < pages; first += chunk_pages)
		request.add(first * page, uint32_t(first), uint32_t(std::min(chunk_pages, pages - first)));

	// Kept so the output can say when the reader fell back from O_DIRECT.
	Baseline asked = baseline;
	BaselineReader reader(file, path, baseline, chunk_pages * page);
	// The lambda reads baseline when it is called, after the reader may have changed it, so a run
	// whose O_DIRECT open was refused also starts every iteration cold.
	auto before = [&] {
		if (baseline == Baseline::Cold)
			posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);
	};
	std::vector<Result> results;
	{
		// The bar is gone before the results are printed.
		Progress progress(int(kinds.size() + 1) * iterations);
		// pread runs first; its median is the divisor for every row's vs pread figure, and the bar
		// counts one step per iteration of each reader.
		results.push_back({"pread",
		                   false,
		                   timed(iterations, progress, "pread", before, [&] { reader.read_all(); }),
		                   {}});
		for (TransportKind k : kinds)
		{
			// Each transport gets its own session, built outside the timed calls so its setup is
			// not measured.
			TransportSession session(lib, cuda, k, buffer);
			Result r{transport_name(k), lib.simulated(), {}, {}};
			r.seconds = timed(iterations, progress, r.name, before,
			                  [&] { r.counts = session.read(path, request); });
			results.push_back(r);
		}
	}

	const double bytes = double(file.size());
	const double base = rates(results[0].seconds, bytes).median;
	std::string baseline_line = baseline_text(baseline);
	if (asked != baseline)
		baseline_line += " (the file system refuses O_DIRECT)";
	if (args.has("json"))
	{
		printf("{ \"file\" : \"%s\", \"bytes\" : %ld, \"iterations\" : %d, \"chunk_pages\" : %lu, "
		       "\"baseline\" : \"%s\", \"simulated\" : %s, \"results\" : [",
		       path.c_str(), long(file.size()), iterations, (unsigned long)chunk_pages,
		       baseline == Baseline::Direct ? "direct"
		       : baseline == Baseline::Cold ? "cold"
		                                    : "page-cache",
		       lib.simulated() ? "true" : "false");
		for (size_t i = 0; i < results.size(); i++)
		{
			const Result &r = results[i];
			Rates rate = rates(r.seconds, bytes);
			double total = 0;
			for (double s : r.seconds)
				total += s;
			// seconds is the sum over all iterations, while the rates come from each iteration
			// separately.
			printf(
			    "%s { \"transport\" : \"%s\", \"simulated\" : %s, \"seconds\" : %.6f, \"mib_per_s\" : %.1f, "
			    "\"mib_per_s_min\" : %.1f, \"mib_per_s_max\" : %.1f, \"direct_pages\" : %u, \"vfs_pages\" : %u }",
			    i ? "," : "", r.name.c_str(), r.simulated ? "true" : "false", total, rate.median,
			    rate.low, rate.high, r.counts.direct, r.counts.vfs);
		}
		printf(" ] }\n");
		return 0;
	}
	TextGrid grid;
	grid.row({"transport", "MiB/s", "min-max", "vs pread", "pages direct/vfs"});
	for (const auto &r : results)
	{
		Rates rate = rates(r.seconds, bytes);
		grid.row({r.name + (r.simulated ? " (simulated)" : ""), fixed(rate.median),
		          fixed(rate.low) + "-" + fixed(rate.high), fixed(rate.median / base, 2, "x"),
		          r.name == "pread"
		              ? ""
		              : std::to_string(r.counts.direct) + "/" + std::to_string(r.counts.vfs)});
	}
	printf("%s: %ld bytes, %d iterations, chunks of %lu pages; MiB/s is the median iteration\n"
	       "baseline: %s\n%s",
	       path.c_str(), long(file.size()), iterations, (unsigned long)chunk_pages,
	       baseline_line.c_str(), grid.str().c_str());
	if (lib.simulated())
		printf("%s: the figures show the library's overhead, not a GPU's or a disk's speed\n",
		       SIMULATED_NOTE);
	return 0;
}

} // namespace cli
