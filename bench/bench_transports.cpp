// Throughput of every transport reading a page-cached file into stand-in GPU
// memory, beside pread baselines measured in the same run, and the cost of
// small requests (file opened and closed for each) beside the same system
// calls made directly.  The cuFile transports are also set beside the same
// cuFileRead / cuFileReadAsync calls made directly on the same chunks (with
// the same open and handle registration per request): run on NVIDIA's
// libcufile.so.0 (tests/gpudirect/realcufile/run_real_cufile.sh) these rows measure
// what the library adds to the real cuFile.
//
//   bench_transports [--size-mib N] [--file PATH] [--small-requests N] [--paired-rounds N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpudirect/cufile_api.h"
#include "orvex_extra.h"
#include "standin_cuda_api.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kChunkBytes = 4 * kMiB;    // one IoChunk
constexpr size_t kRequestBytes = 64 * kMiB; // one read request
constexpr size_t kHostBufferBytes = 32 * kMiB;
constexpr size_t kSmallBytes = 8 * 1024;
constexpr int kRepeats = 3;

struct Options
{
	size_t size_mib = 1024;
	std::string path = "/tmp/orvex-bench-transports.dat";
	int small_requests = 2000;
	int paired_rounds = 3;
};

[[noreturn]] void die(const char *what)
{
	char msg[2048] = "";
	orvex_extra_get_error(nullptr, nullptr, nullptr, msg, sizeof(msg));
	fprintf(stderr, "bench_transports: %s failed%s%s\n", what, *msg ? ": " : "", msg);
	exit(1);
}

void check(bool ok, const char *what)
{
	if (!ok)
		die(what);
}

double seconds_of(const std::function<void()> &run)
{
	double best = 1e30;
	for (int i = 0; i < kRepeats; i++)
	{
		auto t0 = std::chrono::steady_clock::now();
		run();
		std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
		best = std::min(best, d.count());
	}
	return best;
}

// One library read beside the same calls made directly, measured in pairs:
// every request is read both ways back to back, in alternating order, so
// that the disk's and the machine's drift falls on both sides alike.  The
// median of the per-request differences is what the library adds.
struct PairedResult
{
	double direct_median_us, library_median_us;
	double diff_median_us, diff_p25_us, diff_p75_us;
	double diff_trimmed_mean_us; // the middle 80 %
	double direct_total_s, library_total_s;
};

double percentile(std::vector<double> v, double q)
{
	std::sort(v.begin(), v.end());
	return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void print_pair(const char *label, const PairedResult &r)
{
	char iqr[48];
	snprintf(iqr, sizeof(iqr), "%+.2f..%+.2f", r.diff_p25_us, r.diff_p75_us);
	printf("  %-24s %10.2f %10.2f %+10.2f %20s %+10.2f %9.3f\n", label, r.direct_median_us,
	       r.library_median_us, r.diff_median_us, iqr, r.diff_trimmed_mean_us,
	       r.direct_total_s / r.library_total_s);
}

template <typename Request, typename Read>
PairedResult measure_pairs(const std::vector<Request> &requests, int rounds, Read &&direct, Read &&library)
{
	std::vector<double> d_us, l_us, diff_us;
	PairedResult r{};
	auto time_one = [](const Read &read, const Request &req) {
		auto t0 = std::chrono::steady_clock::now();
		read(req);
		std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
		return d.count();
	};
	for (int round = 0; round < rounds; round++)
	{
		for (size_t i = 0; i < requests.size(); i++)
		{
			double d, l;
			if ((i + static_cast<size_t>(round)) % 2 == 0)
			{
				d = time_one(direct, requests[i]);
				l = time_one(library, requests[i]);
			}
			else
			{
				l = time_one(library, requests[i]);
				d = time_one(direct, requests[i]);
			}
			d_us.push_back(d);
			l_us.push_back(l);
			diff_us.push_back(l - d);
			r.direct_total_s += d / 1e6;
			r.library_total_s += l / 1e6;
		}
	}
	r.direct_median_us = percentile(d_us, 0.5);
	r.library_median_us = percentile(l_us, 0.5);
	r.diff_median_us = percentile(diff_us, 0.5);
	r.diff_p25_us = percentile(diff_us, 0.25);
	r.diff_p75_us = percentile(diff_us, 0.75);
	std::sort(diff_us.begin(), diff_us.end());
	size_t cut = diff_us.size() / 10;
	double sum = 0;
	for (size_t i = cut; i < diff_us.size() - cut; i++)
		sum += diff_us[i];
	r.diff_trimmed_mean_us = sum / static_cast<double>(diff_us.size() - 2 * cut);
	return r;
}

// Makes the file if it is missing or has another size, then reads it once
// so that it sits in the page cache.
void prepare_file(const Options &opt)
{
	const size_t size = opt.size_mib * kMiB;
	struct stat st;
	if (stat(opt.path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size)
	{
		int fd = open(opt.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		check(fd >= 0, "creating the file");
		std::vector<uint64_t> block(kMiB / 8);
		for (size_t off = 0; off < size; off += kMiB)
		{
			for (size_t i = 0; i < block.size(); i++)
				block[i] = (off + i * 8) * 0x9E3779B97F4A7C15ull;
			check(write(fd, block.data(), kMiB) == static_cast<ssize_t>(kMiB), "writing the file");
		}
		close(fd);
	}
	std::vector<char> buf(kRequestBytes);
	int fd = open(opt.path.c_str(), O_RDONLY);
	check(fd >= 0, "opening the file");
	while (read(fd, buf.data(), buf.size()) > 0)
		;
	close(fd);
}

// One request: the file's next kRequestBytes in kChunkBytes chunks, laid out
// in the device buffer in order.
struct Request
{
	std::vector<uint64_t> words;
	const IoVector *vec() const { return reinterpret_cast<const IoVector *>(words.data()); }
};

std::vector<Request> bulk_requests(size_t file_size, size_t page)
{
	std::vector<Request> out;
	for (size_t off = 0; off < file_size; off += kRequestBytes)
	{
		size_t n = std::min(kRequestBytes, file_size - off) / kChunkBytes;
		Request r;
		r.words.resize(1 + 2 * n);
		auto *vec = reinterpret_cast<IoVector *>(r.words.data());
		vec->chunk_count = static_cast<uint32_t>(n);
		for (size_t i = 0; i < n; i++)
			vec->chunks[i] = {i * kChunkBytes, static_cast<uint32_t>((off + i * kChunkBytes) / page),
			                  static_cast<uint32_t>(kChunkBytes / page)};
		out.push_back(std::move(r));
	}
	return out;
}

// Small requests: one 8 KiB chunk each, spread over the file.
Request small_request(size_t index, size_t file_size, size_t page)
{
	Request r;
	r.words.resize(3);
	auto *vec = reinterpret_cast<IoVector *>(r.words.data());
	vec->chunk_count = 1;
	size_t pos = (index * 7919 * kSmallBytes) % (file_size - kSmallBytes);
	vec->chunks[0] = {0, static_cast<uint32_t>(pos / page), static_cast<uint32_t>(kSmallBytes / page)};
	return r;
}

struct Platform
{
	CUdeviceptr dev = 0;
	CUstream stream = nullptr;
	uint64_t iomap = 0;
	void *host = nullptr;
	std::string root;
};

// The cuFile calls of one request made directly, as the library's read
// makes them: stat, an O_DIRECT open and fstat, handle registration, one
// read per chunk, deregistration, close.  The stream reads' parameters stay
// alive in `async` until the stream is synchronised.
struct AsyncParams
{
	size_t size;
	off_t file_offset, buffer_offset;
	ssize_t bytes_read;
};

struct DirectFile
{
	CUfileHandle_t fh;
	int fd;
};

void release_direct_file(void *arg)
{
	auto *f = static_cast<DirectFile *>(arg);
	cuFileHandleDeregister(f->fh);
	close(f->fd);
	delete f;
}

void direct_cufile(const char *path, const IoVector *vec, size_t page, CUdeviceptr dev, CUstream stream,
                   std::deque<AsyncParams> *async)
{
	struct stat st;
	check(stat(path, &st) == 0, "stat");
	int fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
	check(fd >= 0 && fstat(fd, &st) == 0, "open");
	CUfileDescr_t descr = {};
	descr.type = CU_FILE_HANDLE_TYPE_OPAQUE_FD;
	descr.handle.fd = fd;
	CUfileHandle_t fh = nullptr;
	check(cuFileHandleRegister(&fh, &descr).err == CU_FILE_SUCCESS, "cuFileHandleRegister");
	auto *base = reinterpret_cast<void *>(dev);
	for (uint32_t i = 0; i < vec->chunk_count; i++)
	{
		const IoChunk &c = vec->chunks[i];
		size_t len = size_t{c.num_pages} * page;
		off_t pos = static_cast<off_t>(c.first_page) * static_cast<off_t>(page);
		if (!async)
		{
			check(cuFileRead(fh, base, len, pos, static_cast<off_t>(c.dest_offset)) ==
			          static_cast<ssize_t>(len), "cuFileRead");
			continue;
		}
		async->push_back({len, pos, static_cast<off_t>(c.dest_offset), 0});
		AsyncParams &a = async->back();
		check(cuFileReadAsync(fh, base, &a.size, &a.file_offset, &a.buffer_offset, &a.bytes_read,
		                      stream).err == CU_FILE_SUCCESS, "cuFileReadAsync");
	}
	// On a stream the file is let go behind the reads, as the library does.
	if (async)
		check(cuLaunchHostFunc(stream, release_direct_file, new DirectFile{fh, fd}) == 0, "cuLaunchHostFunc");
	else
		release_direct_file(new DirectFile{fh, fd});
}

// The transports as the host would drive them; each reads one request.
struct Transport
{
	const char *name;
	// The small-request baseline making this path's system calls.
	enum Baseline { Plain, Direct, DirectThenBuffered } baseline;
	std::function<void(const char *path, const IoVector *vec)> read;
	std::function<void()> finish; // waits for what is in flight
};

std::vector<Transport> transports(Platform &p, size_t page, std::deque<AsyncParams> &params)
{
	auto cufile_sync = [&p](const char *path, const IoVector *vec) {
		check(cufile__read_file_iov_v3(path, p.dev, 0, vec, nullptr, nullptr) == 0, "cufile read");
	};
	auto cufile_stream = [&p](const char *path, const IoVector *vec) {
		check(cufile__read_file_async_iov_v3(path, p.dev, 0, vec, p.stream, nullptr,
		                                     nullptr, nullptr) == 0, "cufile stream read");
	};
	auto sync_stream = [&p] { cuStreamSynchronize_ptsz(p.stream); };
	auto driver = [&p](const char *path, const IoVector *vec) {
		check(nvme_vorna__read_file_iov(path, p.iomap, 0, vec, nullptr, nullptr) == 0, "driver read");
	};
	auto fallback = [&p](const char *path, const IoVector *vec) {
		check(vfs_fallback__read_file_iov(path, p.dev, 0, p.host, kHostBufferBytes, 0, vec,
		                                  nullptr, nullptr) == 0, "fallback read");
	};
	// The fallback entry finds the file registered with cuFile (the driver
	// is open), so it reads through a second, buffered descriptor.
	auto direct_sync = [&p, page](const char *path, const IoVector *vec) {
		direct_cufile(path, vec, page, p.dev, p.stream, nullptr);
	};
	auto direct_stream = [&p, page, &params](const char *path, const IoVector *vec) {
		direct_cufile(path, vec, page, p.dev, p.stream, &params);
	};
	auto finish_direct_stream = [&p, &params] {
		cuStreamSynchronize(p.stream);
		for (const AsyncParams &a : params)
			check(a.bytes_read == static_cast<ssize_t>(a.size), "cuFileReadAsync bytes read");
		params.clear();
	};
	return {{"direct cuFileRead", Transport::Direct, direct_sync, [] {}},
	        {"cufile sync", Transport::Direct, cufile_sync, [] {}},
	        {"direct cuFileReadAsync", Transport::Direct, direct_stream, finish_direct_stream},
	        {"cufile stream", Transport::Direct, cufile_stream, sync_stream},
	        {"kernel driver", Transport::Plain, driver, [] {}},
	        {"vfs fallback", Transport::DirectThenBuffered, fallback, [] {}}};
}

void setup(Platform &p)
{
	check(gpudirect__driver_init_v2() == 0, "driver init");
	check(cuInit(0) == 0, "cuInit");
	// cuFile works on the calling thread's current context.
	CUcontext ctx = nullptr;
	check(cuDevicePrimaryCtxRetain(&ctx, 0) == 0 && cuCtxSetCurrent(ctx) == 0, "context");
	check(cuMemAlloc_v2(&p.dev, kRequestBytes) == 0, "cuMemAlloc");
	check(cuStreamCreate(&p.stream, 0) == 0, "cuStreamCreate");
	p.host = aligned_alloc(4096, kHostBufferBytes);
	check(p.host != nullptr, "host buffer");

	// The stand-in kernel driver serves its control file under the root.
	char tmpl[] = "/tmp/orvex-bench-root-XXXXXX";
	check(mkdtemp(tmpl) != nullptr, "mkdtemp");
	p.root = tmpl;
	mkdir((p.root + "/proc").c_str(), 0755);
	close(open((p.root + "/proc/nvme-vorna").c_str(), O_WRONLY | O_CREAT, 0644));
	setenv("ORVEX_EXTRA_FSROOT", p.root.c_str(), 1);

	check(cufile__driver_open_v2() == 0, "cufile driver open");
	check(cufile__map_gpu_memory_v2(p.dev, kRequestBytes) == 0, "cufile map");
	check(cufile__register_stream_v3(p.stream, 0) == 0, "stream register");
	check(nvme_vorna__driver_open() == 0, "driver open");
	check(nvme_vorna__map_gpu_memory(p.dev, kRequestBytes, &p.iomap) == 0, "driver map");
}

void teardown(Platform &p)
{
	cufile__deregister_stream_v3(p.stream);
	cufile__unmap_gpu_memory_v2(p.dev);
	cufile__driver_close_v2();
	nvme_vorna__driver_close();
	cuStreamDestroy_v2(p.stream);
	cuMemFree_v2(p.dev);
	free(p.host);
	unlink((p.root + "/proc/nvme-vorna").c_str());
	rmdir((p.root + "/proc").c_str());
	rmdir(p.root.c_str());
}

// The baseline: what the VFS path does by hand, chunk by chunk.
void pread_chunks(int fd, const IoVector *vec, size_t page, void *host, CUdeviceptr dev, bool copy)
{
	for (uint32_t i = 0; i < vec->chunk_count; i++)
	{
		const IoChunk &c = vec->chunks[i];
		size_t len = size_t{c.num_pages} * page;
		check(pread(fd, host, len, static_cast<off_t>(c.first_page) * static_cast<off_t>(page)) ==
		          static_cast<ssize_t>(len), "pread");
		if (copy)
			check(cuMemcpyHtoD_v2(dev + c.dest_offset, host, len) == 0, "cuMemcpyHtoD");
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options opt;
	for (int i = 1; i + 1 < argc; i += 2)
	{
		if (!strcmp(argv[i], "--size-mib"))
			opt.size_mib = strtoul(argv[i + 1], nullptr, 10);
		else if (!strcmp(argv[i], "--file"))
			opt.path = argv[i + 1];
		else if (!strcmp(argv[i], "--small-requests"))
			opt.small_requests = atoi(argv[i + 1]);
		else if (!strcmp(argv[i], "--paired-rounds"))
			opt.paired_rounds = atoi(argv[i + 1]);
		else
		{
			fprintf(stderr, "usage: %s [--size-mib N] [--file PATH] [--small-requests N] [--paired-rounds N]\n", argv[0]);
			return 2;
		}
	}
	if (opt.small_requests < 1 || opt.paired_rounds < 1)
	{
		fprintf(stderr, "bench_transports: --small-requests and --paired-rounds must be at least 1\n");
		return 2;
	}
	if (opt.size_mib < 64 || opt.size_mib % 64 != 0)
	{
		fprintf(stderr, "bench_transports: --size-mib must be a multiple of 64\n");
		return 2;
	}
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	const size_t file_size = opt.size_mib * kMiB;
	const char *path = opt.path.c_str();
	prepare_file(opt);
	Platform p;
	setup(p);
	std::deque<AsyncParams> params;
	std::vector<Transport> all = transports(p, page, params);
	const double mib = static_cast<double>(opt.size_mib);

	printf("bulk: %s, %zu MiB, page cached; requests of %zu MiB in %zu MiB chunks, each waited for; best of %d\n",
	       path, opt.size_mib, kRequestBytes / kMiB, kChunkBytes / kMiB, kRepeats);
	printf("  %-32s %10s\n", "", "MiB/s");
	std::vector<Request> bulk = bulk_requests(file_size, page);
	struct Baseline
	{
		const char *name;
		int flags;
		bool copy;
	};
	for (const Baseline &b : {Baseline{"baseline: pread to host", 0, false},
	                          Baseline{"baseline: pread + copy", 0, true},
	                          Baseline{"baseline: O_DIRECT + copy", O_DIRECT, true}})
	{
		double s = seconds_of([&] {
			int fd = open(path, O_RDONLY | b.flags);
			check(fd >= 0, "open");
			for (const Request &r : bulk)
				pread_chunks(fd, r.vec(), page, p.host, p.dev, b.copy);
			close(fd);
		});
		printf("  %-32s %10.0f\n", b.name, mib / s);
	}
	// Each cuFile entry follows its direct calls and is compared with them.
	double direct = 0;
	for (const Transport &t : all)
	{
		// Each request is waited for: NVIDIA's cuFile keeps a bounded pool of
		// stream operations per stream, which a whole file's requests in
		// flight at once exhaust.
		double s = seconds_of([&] {
			for (const Request &r : bulk)
			{
				t.read(path, r.vec());
				t.finish();
			}
		});
		bool is_direct = !strncmp(t.name, "direct", 6);
		if (!is_direct && direct > 0)
			printf("  %-32s %10.0f %8.3f of direct\n", t.name, mib / s, direct / s);
		else
			printf("  %-32s %10.0f\n", t.name, mib / s);
		direct = is_direct ? s : 0;
	}

	const int n = opt.small_requests;
	printf("small requests: %d of %zu KiB, the file opened and closed for each\n", n, kSmallBytes / 1024);
	printf("  %-32s %10s %12s\n", "", "us/request", "over base");
	std::vector<Request> small;
	for (int i = 0; i < n; i++)
		small.push_back(small_request(static_cast<size_t>(i), file_size, page));
	// The same system calls as the library's paths: stat, open, fstat, pread
	// and a copy to the device, close; with O_DIRECT for the cuFile paths;
	// for the fallback entry an O_DIRECT descriptor plus a buffered one that
	// reads.
	struct SmallBaseline { const char *name; int first_flags; bool reopen; };
	const SmallBaseline baselines[] = {
		{"baseline: same syscalls", 0, false},
		{"baseline: same, O_DIRECT", O_DIRECT, false},
		{"baseline: same, O_DIRECT+reopen", O_DIRECT, true},
	};
	double base[3];
	for (int b = 0; b < 3; b++)
	{
		const SmallBaseline &bl = baselines[b];
		base[b] = seconds_of([&] {
			for (const Request &r : small)
			{
				struct stat st;
				check(stat(path, &st) == 0, "stat");
				int fd = open(path, O_RDONLY | bl.first_flags);
				check(fd >= 0 && fstat(fd, &st) == 0, "open");
				int rfd = fd;
				if (bl.reopen)
				{
					rfd = open(path, O_RDONLY);
					check(rfd >= 0 && fstat(rfd, &st) == 0, "reopen");
				}
				pread_chunks(rfd, r.vec(), page, p.host, p.dev, true);
				if (rfd != fd)
					close(rfd);
				close(fd);
			}
		}) * 1e6 / n;
		printf("  %-32s %10.2f %12s\n", bl.name, base[b], "");
	}
	double direct_us = 0;
	for (const Transport &t : all)
	{
		double us = seconds_of([&] {
			for (const Request &r : small)
			{
				t.read(path, r.vec());
				t.finish();
			}
		}) * 1e6 / n;
		bool is_direct = !strncmp(t.name, "direct", 6);
		if (!is_direct && direct_us > 0)
			printf("  %-32s %10.2f %+12.2f %+8.2f over direct\n", t.name, us, us - base[t.baseline],
			       us - direct_us);
		else
			printf("  %-32s %10.2f %+12.2f\n", t.name, us, us - base[t.baseline]);
		direct_us = is_direct ? us : 0;
	}

	// The cuFile entries beside their direct calls, request by request.
	using ReadOne = std::function<void(const Request &)>;
	auto reader = [&path](const Transport &t) -> ReadOne {
		return [&t, path](const Request &r) {
			t.read(path, r.vec());
			t.finish();
		};
	};
	struct Pair { const Transport &direct, &library; };
	const Pair pairs[] = {{all[0], all[1]}, {all[2], all[3]}};
	printf("paired, %d rounds: each request read directly and through the library back to back, "
	       "in alternating order\n", opt.paired_rounds);
	printf("  %-24s %10s %10s %10s %20s %10s %9s\n", "", "direct us", "library us", "diff us",
	       "diff p25..p75", "diff 80%", "of direct");
	for (const Pair &pr : pairs)
	{
		for (const auto *set : {&small, &bulk})
		{
			PairedResult r = measure_pairs(*set, opt.paired_rounds, reader(pr.direct), reader(pr.library));
			char label[64];
			snprintf(label, sizeof(label), "%s, %s", pr.library.name, set == &small ? "8 KiB" : "64 MiB");
			print_pair(label, r);
		}
	}
	// The method's own zero: the direct calls set beside themselves.
	print_pair("direct vs direct, 8 KiB",
	           measure_pairs(small, opt.paired_rounds, reader(all[0]), reader(all[0])));
	teardown(p);
	return 0;
}
