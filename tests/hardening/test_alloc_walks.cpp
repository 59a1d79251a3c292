// Every allocation of the library's operations made to fail in turn: the
// topology build with a manual configuration, path queries, the reads of
// every transport (which open files), the cloud query and module start-up.
// At each failing allocation the operation must report and return its
// failure value, and the same operation retried must then give exactly the
// answer of an undisturbed run: nothing half-built stays behind.  Run under
// valgrind as well, a child that leaks fails its allocation site.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "alloc_walk.h"
#include "allocfail.h"
#include "metadata_fixture.h"
#include "orvex_extra.h"
#include "orvex_testbed.h"
#include "standin_cuda_api.h"
#include "test_support.h"

using namespace orvex_test;

namespace {

// Reports are counted, never stored: a capture that allocates would fail
// under the armed allocator itself.
int error_reports;
void count_report(int elevel, const char *, unsigned int, const char *, const char *)
{
	if (elevel == 'E')
		error_reports++;
}

// Says why in the child's output, for the walk's failure line.
AllocOutcome misbehaved(long allocations, const char *why, const char *answer)
{
	fprintf(stderr, "[ walk ] after %ld allocations: %s: %.300s\n", allocations, why, answer);
	return AllocOutcome::Misbehaved;
}

// An operation's answer, written without allocating.
struct Answer
{
	char text[16384];
};

// One walked operation: `prepare` runs unarmed in each child; `attempt`
// writes its answer and returns false for its failure value.
struct Operation
{
	std::function<void()> prepare;
	std::function<bool(Answer *)> attempt;
};

// The answer of an undisturbed run, made in a child of its own so that the
// walking process stays as it was (a built topology is final).
std::string reference_answer(const Operation &op)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
	{
		close(fds[0]);
		op.prepare();
		static Answer answer;
		bool ok = op.attempt(&answer);
		std::string out = ok ? answer.text : "";
		if (write(fds[1], out.data(), out.size()) < 0)
			_exit(1);
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, n);
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	return out;
}

AllocWalk walk(const Operation &op, const std::string &reference)
{
	return walk_allocation_failures(
		[&] {
			op.prepare();
			orvex_extra_register_ereport_callback(count_report);
		},
		[&] {
			static Answer answer;
			error_reports = 0;
			bool ok = op.attempt(&answer);
			bool right = ok && reference == answer.text;
			if (!allocfail_fired())
				return right ? AllocOutcome::Succeeded : AllocOutcome::Misbehaved;
			long n = allocfail_disarm();
			// A failure may be tolerated, never turned into a wrong answer.
			if (ok && !right)
				return misbehaved(n, "a wrong answer", answer.text);
			bool reported = error_reports > 0;
			// Whatever the failure left behind, the operation again gives the
			// undisturbed answer.
			if (!op.attempt(&answer) || reference != answer.text)
				return misbehaved(n, "the operation retried gave another answer", answer.text);
			if (ok)
				return AllocOutcome::Succeeded; // the failure was tolerated
			return reported ? AllocOutcome::FailedAndReported
			                : misbehaved(n, "the failure value without a report", "");
		});
}

void expect_clean_walk(const Operation &op, const char *what)
{
	// The stand-ins of the platform are test doubles: their own allocations
	// are left alone.
	static bool exempted = [] {
		for (const char *standin : {"/testbed/cuda/", "/testbed/cufile/", "/testbed/nvme_vorna/"})
			allocfail_exempt(standin);
		return true;
	}();
	(void)exempted;
	std::string reference = reference_answer(op);
	ASSERT_FALSE(reference.empty()) << what << ": the undisturbed run failed";
	AllocWalk w = walk(op, reference);
	std::string failures;
	for (const auto &f : w.failures)
		failures += "\n  " + f;
	EXPECT_TRUE(w.failures.empty()) << what << ":" << failures;
	EXPECT_GT(w.sites, 0) << what;
	// The figure docs/hardening.md quotes.
	printf("[ walk ] %s: %ld allocation sites\n", what, w.sites);
}

// ---- the topology --------------------------------------------------------

const char kManualConfig[] = "nvme0=gpu1:gpu2, /tmp=gpu3";

void use_machine()
{
	setenv("ORVEX_EXTRA_FSROOT", orvex_test::sample_machine("dual-socket-8gpu").c_str(), 1);
}

bool build_topology(Answer *a)
{
	char *json = orvex_init_optimal_gpus(kManualConfig);
	if (!json)
		return false;
	snprintf(a->text, sizeof(a->text), "%s", json);
	free(json);
	return true;
}

TEST(AllocWalks, TopologyBuildWithManualConfiguration)
{
	expect_clean_walk({use_machine, build_topology}, "topology build");
}

TEST(AllocWalks, PathQueries)
{
	static TempDir dir;
	static std::string file = dir.write_file("data", "x");
	expect_clean_walk({[] {
		                   use_machine();
		                   Answer a;
		                   build_topology(&a);
	                   },
	                   [](Answer *a) {
		                   // The file is in a configured directory; the others are
		                   // on devices the build did not meet.
		                   int64_t optimal = orvex_get_optimal_gpus_v2(file.c_str(), nullptr);
		                   int64_t numa = orvex_get_optimal_gpus_v2("/proc/self", "numa");
		                   int64_t root = orvex_get_optimal_gpus_v2("/", nullptr);
		                   snprintf(a->text, sizeof(a->text), "%lld %lld %lld",
		                            static_cast<long long>(optimal), static_cast<long long>(numa),
		                            static_cast<long long>(root));
		                   return optimal >= 0 && numa >= 0 && root >= 0;
	                   }},
	                  "path queries");
}

// ---- reads: each opens its file through the file table ------------------

constexpr size_t kPage = 4096;
constexpr size_t kFilePages = 8;

struct ReadSetup
{
	TempDir dir;
	std::string path;
	CUdeviceptr dev = 0;
	CUstream stream = nullptr;
	char host[kFilePages * kPage];
	uint64_t vector[2 + 3 * 2];
};

ReadSetup &reads()
{
	static ReadSetup *r = [] {
		auto *s = new ReadSetup;
		std::string bytes(kFilePages * kPage, '\0');
		for (size_t i = 0; i < bytes.size(); i++)
			bytes[i] = static_cast<char>(i * 131 / 7);
		s->path = s->dir.write_file("pattern", bytes);
		// Two chunks, out of order: pages 5..7 to the front, 0..1 behind.
		auto *v = reinterpret_cast<IoVector *>(s->vector);
		v->chunk_count = 2;
		v->chunks[0] = {0, 5, 3};
		v->chunks[1] = {3 * kPage, 0, 2};
		return s;
	}();
	return *r;
}

void prepare_device()
{
	ReadSetup &r = reads();
	gpudirect__driver_init_v2();
	cuInit(0);
	cuMemAlloc_v2(&r.dev, kFilePages * kPage);
	cuMemsetD8_v2(r.dev, 0xEE, kFilePages * kPage);
}

// The device image, summed, and the page counts.
bool device_answer(Answer *a, int rc, uint32_t direct, uint32_t vfs)
{
	ReadSetup &r = reads();
	static unsigned char image[kFilePages * kPage];
	cuMemcpyDtoH_v2(image, r.dev, sizeof(image));
	unsigned long sum = 0;
	for (size_t i = 0; i < sizeof(image); i++)
		sum = sum * 31 + image[i];
	cuMemsetD8_v2(r.dev, 0xEE, sizeof(image));
	snprintf(a->text, sizeof(a->text), "rc=%d direct=%u vfs=%u image=%lx", rc, direct, vfs, sum);
	return rc == 0;
}

const IoVector *read_vector()
{
	return reinterpret_cast<const IoVector *>(reads().vector);
}

TEST(AllocWalks, FallbackRead)
{
	expect_clean_walk({prepare_device,
	                   [](Answer *a) {
		                   ReadSetup &r = reads();
		                   uint32_t direct = 0, vfs = 0;
		                   int rc = vfs_fallback__read_file_iov(r.path.c_str(), r.dev, 0, r.host,
		                                                        sizeof(r.host), 0, read_vector(),
		                                                        &direct, &vfs);
		                   return device_answer(a, rc, direct, vfs);
	                   }},
	                  "fallback read");
}

void prepare_cufile()
{
	prepare_device();
	cufile__driver_open_v2();
	cufile__map_gpu_memory_v2(reads().dev, kFilePages * kPage);
}

TEST(AllocWalks, CufileRead)
{
	expect_clean_walk({prepare_cufile,
	                   [](Answer *a) {
		                   ReadSetup &r = reads();
		                   uint32_t direct = 0, vfs = 0;
		                   int rc = cufile__read_file_iov_v3(r.path.c_str(), r.dev, 0, read_vector(),
		                                                     &direct, &vfs);
		                   return device_answer(a, rc, direct, vfs);
	                   }},
	                  "cuFile read");
}

TEST(AllocWalks, AsynchronousRead)
{
	expect_clean_walk({[] {
		                   prepare_cufile();
		                   cuStreamCreate(&reads().stream, 0);
		                   cufile__register_stream_v3(reads().stream, 0);
	                   },
	                   [](Answer *a) {
		                   ReadSetup &r = reads();
		                   uint32_t err = 0, direct = 0, vfs = 0;
		                   int rc = cufile__read_file_async_iov_v3(r.path.c_str(), r.dev, 0, read_vector(),
		                                                           r.stream, &err, &direct, &vfs);
		                   cuStreamSynchronize(r.stream);
		                   return device_answer(a, rc != 0 ? rc : static_cast<int>(err), direct, vfs);
	                   }},
	                  "asynchronous read");
}

// ---- start-up and the cloud ----------------------------------------------

TEST(AllocWalks, ModuleStartUp)
{
	setenv("ORVEX_EXTRA_CLOUD_PROBE", "off", 1);
	expect_clean_walk({[] {},
	                   [](Answer *a) {
		                   char *line = orvex_extra_module_init(170000);
		                   if (!line)
			                   return false;
		                   snprintf(a->text, sizeof(a->text), "%s", line);
		                   free(line);
		                   return true;
	                   }},
	                  "module start-up");
	unsetenv("ORVEX_EXTRA_CLOUD_PROBE");
}

TEST(AllocWalks, CloudQuery)
{
	std::string why = cloud_test::enter_probe_netns(true);
	if (!why.empty())
		GTEST_SKIP() << why;
	cloud_test::MetadataServer server("aws");
	ASSERT_TRUE(server.running());
	expect_clean_walk({[] {},
	                   [](Answer *a) {
		                   char *type = nullptr, *image = nullptr, *instance = nullptr;
		                   if (orvex_extra_get_cloud_vm_info("aws", &type, &image, &instance) != 0)
			                   return false;
		                   snprintf(a->text, sizeof(a->text), "%s|%s|%s", type, image, instance);
		                   free(type);
		                   free(image);
		                   free(instance);
		                   return true;
	                   }},
	                  "cloud query");
}

} // namespace
