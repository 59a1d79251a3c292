// The exported topology calls against small machines: the build, the
// per-path answers under each policy, manual directories and failed builds.
// Files of the test live in the fixture's own directory, whose real device
// numbers are bound to a block device of the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <setjmp.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "machine_fixture.h"

using namespace orvex_test;

namespace {

// GPU A below a bridge and GPU B straight below the root complex of nvme0
// (distances 4 and 3, one NUMA node); GPU C on another NUMA node.  The
// fixture directory's device is a partition of nvme0's namespace.
struct NvmeMachine : Machine
{
	std::string real_root;
	std::string nsdir;
	unsigned dev_major, dev_minor;

	explicit NvmeMachine(bool on_nvme = true)
	{
		char buf[PATH_MAX];
		real_root = realpath(root().c_str(), buf);
		struct stat st;
		stat(root().c_str(), &st);
		dev_major = major(st.st_dev);
		dev_minor = minor(st.st_dev);

		std::string rc0 = root_complex(0, 0, "00ff\n");
		gpu(function(rc0, "0000:00:01.0"), "0000:01:00.0", "ModelA", "GPU-A");
		gpu(rc0, "0000:00:02.0", "ModelB", "GPU-B");
		gpu(root_complex(0, 0x40, "ff00\n"), "0000:40:00.0", "ModelC", "GPU-C");
		std::string ctrl = nvme(function(rc0, "0000:00:03.0"), "nvme0", "ModelN");
		nsdir = ctrl + "/nvme0n1";
		unsigned ns_major = dev_major == 250 ? 251 : 250;
		block(nsdir, ns_major, 0, "../../nvme0");
		if (on_nvme)
			partition(nsdir, "nvme0n1p9", dev_major, dev_minor);
		else
			block("sys/devices/virtual/block/dm-0", dev_major, dev_minor);

		// Indices in a known order: A 0, B 1, C 2.
		for (const char *addr : {"0000:01:00.0", "0000:00:02.0", "0000:40:00.0"})
			EXPECT_NE(__nvidia_driver_lookup_gpu(addr), nullptr);

		std::filesystem::create_directories(root() + "/data/t1");
		std::filesystem::create_directories(root() + "/data/hot");
		std::filesystem::create_directories(root() + "/database");
		write("data/t1/f", "x");
		write("data/hot/f", "x");
		write("database/f", "x");
		std::filesystem::create_symlink(root() + "/database/f", root() + "/data/link");
	}

	std::string path(const std::string &rel) const { return root() + "/" + rel; }
};

constexpr int64_t A = 1, B = 2, C = 4;

std::string init(const char *config)
{
	return take_text(orvex_init_optimal_gpus(config));
}

} // namespace

TEST(TopologyApi, QueriesBeforeTheBuildAreRefused)
{
	TempDir dir;
	EXPECT_EQ(orvex_get_optimal_gpus_v2(dir.path().c_str(), "system"), -1);
	PendingError e = take_error();
	EXPECT_EQ(e.message, "Bug? orvex_init_optimal_gpus() must be called first");
	EXPECT_EQ(e.funcname, "orvex_get_optimal_gpus_v2");
	EXPECT_EQ(orvex_get_optimal_gpus(dir.path().c_str()), -1);
}

TEST(TopologyApi, PoliciesForAFileOnAnNvmePartition)
{
	NvmeMachine m;
	std::string json = init(nullptr);
	EXPECT_NE(json.find("{ \"type\" : \"nvme\", \"name\" : \"nvme0\", \"model\" : \"ModelN\", \"pcie\" : \"0000:00:03:0\", "
	                    "\"distance\" : \"3\", \"optimal_gpus\" : \"2\", \"numa_gpus\" : \"3\" }"),
	          std::string::npos) << json;

	std::string file = m.path("database/f");
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "optimal"), B);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), nullptr), B);
	EXPECT_EQ(orvex_get_optimal_gpus(file.c_str()), B);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "numa"), A | B);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "system"), A | B | C);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("data").c_str(), "optimal"), B);

	{
		ReportCapture cap(1);
		EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "Optimal"), -1);
		auto errors = cap.at_level('E');
		ASSERT_EQ(errors.size(), 1u) << cap.dump();
		EXPECT_EQ(errors[0].message, "Bug? unknown GPUs assignment policy [Optimal]");
		// The path is resolved and reported before the policy is looked at.
		auto infos = cap.at_level('I');
		ASSERT_EQ(infos.size(), 1u) << cap.dump();
		EXPECT_NE(infos[0].message.find("nvme0n1p9"), std::string::npos);
		EXPECT_NE(infos[0].message.find(m.real_root + "/database/f"), std::string::npos);
	}

	std::string missing = m.path("nothing/here");
	EXPECT_EQ(orvex_get_optimal_gpus_v2(missing.c_str(), "optimal"), -1);
	EXPECT_EQ(take_error().message, "realpath(3) could not resolve '" + missing + "' : No such file or directory");

	// A second build only reports again; its configuration is ignored.
	EXPECT_EQ(init("nvme0=gpu2"), json);
	EXPECT_EQ(orvex_get_optimal_gpus(file.c_str()), B);
}

TEST(TopologyApi, ManualDirectoriesAndControllers)
{
	NvmeMachine m;
	std::string config = "nvme0=gpu1:gpu2, " + m.path("data") + "=gpu0:gpu5,," + m.path("data/hot/") + "=gpu2";
	std::string json = init(config.c_str());
	EXPECT_NE(json.find("\"distance\" : \"3\", \"optimal_gpus\" : \"6\", \"numa_gpus\" : \"6\" }"), std::string::npos) << json;
	EXPECT_NE(json.find("\"vfs\" : [ { \"dir\" : \"" + m.real_root + "/data/\", \"optimal_gpus\" : \"1\" }, { \"dir\" : \"" +
	                    m.real_root + "/data/hot/\", \"optimal_gpus\" : \"4\" } ]}"),
	          std::string::npos) << json;

	struct Case { std::string path; const char *policy; int64_t expect; } cases[] = {
		{"data", "optimal", A},         // the directory itself, gpu5 left out
		{"data/", "numa", A},
		{"data/t1/f", "optimal", A},
		{"data/hot/f", "optimal", A},   // the first matching entry wins
		{"data/t1", "system", A | B | C},
		{"database/f", "optimal", B | C}, // not below data/: the device, as configured
		{"database", "numa", B | C},
		{"data/link", "optimal", B | C},  // a link's target decides
	};
	for (const auto &c : cases)
		EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path(c.path).c_str(), c.policy), c.expect) << c.path;

	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("data/t1/f").c_str(), "fast"), -1);
	EXPECT_EQ(take_error().message, "unknown GPU assignment policy [fast]");
}

TEST(TopologyApi, RootDirectoryConfiguredCoversEveryPath)
{
	NvmeMachine m;
	std::string json = init("/=gpu2");
	EXPECT_NE(json.find("\"vfs\" : [ { \"dir\" : \"/\", \"optimal_gpus\" : \"4\" } ]}"), std::string::npos) << json;
	for (const char *p : {"data/t1/f", "database", ""})
		EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path(p).c_str(), "optimal"), C) << p;
	EXPECT_EQ(orvex_get_optimal_gpus_v2("/", "numa"), C);
}

TEST(TopologyApi, FailedConfigurationDiscardsTheBuild)
{
	NvmeMachine m;
	EXPECT_EQ(init("nvme7=gpu0"), "(null)");
	PendingError e = take_error();
	EXPECT_EQ(e.message, "no such nvme device [nvme7]");
	EXPECT_EQ(e.funcname, "apply_manual_config");
	EXPECT_EQ(orvex_get_optimal_gpus(m.path("data").c_str()), -1);
	EXPECT_EQ(take_error().message, "Bug? orvex_init_optimal_gpus() must be called first");

	// Entries applied before the failing one are dropped with the build.
	std::string partial = m.path("data") + "=gpu0, nvme0=gpu1, bogus";
	EXPECT_EQ(init(partial.c_str()), "(null)");
	EXPECT_EQ(take_error().message, "syntax error at [ bogus]");

	std::string json = init(nullptr);
	EXPECT_EQ(json.find("\"vfs\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"optimal_gpus\" : \"2\", \"numa_gpus\" : \"3\""), std::string::npos) << json;
	EXPECT_EQ(orvex_get_optimal_gpus(m.path("data").c_str()), B);
	// The GPU indices survived the failed builds.
	EXPECT_NE(json.find("{ \"dindex\" : \"2\", \"name\" : \"ModelC\", \"uuid\" : \"GPU-C\", \"pcie\" : \"0000:40:00:0\" }"),
	          std::string::npos) << json;
}

TEST(TopologyApi, DeviceMapperVolumeHasNoAffinity)
{
	NvmeMachine m(false);
	init(nullptr);
	ReportCapture cap(2);
	std::string file = m.path("database/f");
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "optimal"), 0);
	char numbers[64];
	snprintf(numbers, sizeof(numbers), "(%u,%u)", m.dev_major, m.dev_minor);
	// Resolved during the build already: the query reports only its answer.
	EXPECT_TRUE(cap.at_level('D').empty()) << cap.dump();
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "numa"), 0);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(file.c_str(), "system"), A | B | C);
}

TEST(TopologyApi, NvidiaFsTableReplacesTheSysfsTree)
{
	NvmeMachine m;
	m.write("proc/driver/nvidia-fs/peer_distance",
	        "header\n0000:40:00.0\t0000:00:03.0\t-\t42\t-\t-\t-\t-\tnvme\n");
	std::string json = init(nullptr);
	EXPECT_EQ(json,
	          "{ \"gpus\" : [ { \"dindex\" : \"2\", \"name\" : \"ModelC\", \"uuid\" : \"GPU-C\", \"pcie\" : \"0000:40:00:0\" } ], "
	          "\"disk\" : [ { \"type\" : \"nvme\", \"name\" : \"nvme0\", \"model\" : \"ModelN\", \"pcie\" : \"0000:00:03:0\", "
	          "\"distance\" : \"42\", \"optimal_gpus\" : \"4\", \"numa_gpus\" : \"0\" } ]}");
	EXPECT_EQ(orvex_get_optimal_gpus(m.path("data").c_str()), C);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("data").c_str(), "system"), C);
}

TEST(TopologyApi, HeaderOnlyTableFallsBackToSysfs)
{
	NvmeMachine m;
	m.write("proc/driver/nvidia-fs/peer_distance", "gpu\tpeer\tdistance\n");
	std::string json = init(nullptr);
	EXPECT_NE(json.find("\"uuid\" : \"GPU-A\""), std::string::npos) << json;
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("data").c_str(), "system"), A | B | C);
}

namespace {

// Runs fn in a child process (a process builds its topology once) and
// gives its result; -2 when the child did not finish.
int64_t in_child(const std::function<int64_t()> &fn)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -2;
	pid_t pid = fork();
	if (pid == 0)
	{
		close(fds[0]);
		int64_t v = fn();
		_exit(write(fds[1], &v, sizeof(v)) == sizeof(v) ? 0 : 1);
	}
	close(fds[1]);
	int64_t v = -2;
	if (read(fds[0], &v, sizeof(v)) != sizeof(v))
		v = -2;
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	return v;
}

} // namespace

// A controller's entry reaches every file on it, wherever it stands in the
// configuration: a directory entry before it must not fix the device's sets.
TEST(TopologyApi, ConfigurationOrderDoesNotMatter)
{
	NvmeMachine m;
	std::string dir = m.path("data") + "=gpu0";
	for (const std::string &config : {dir + ",nvme0=gpu2", "nvme0=gpu2," + dir})
	{
		int64_t got = in_child([&] {
			init(config.c_str());
			return orvex_get_optimal_gpus_v2(m.path("database/f").c_str(), "numa");
		});
		EXPECT_EQ(got, C) << config;
		got = in_child([&] {
			init(config.c_str());
			return orvex_get_optimal_gpus_v2(m.path("data/t1/f").c_str(), "optimal");
		});
		EXPECT_EQ(got, A) << config;
	}
}

// GPUs the machine does not have are never answered: the entry is applied
// without them, and a notice names it.
TEST(TopologyApi, ConfiguredGpusThatDoNotExistAreLeftOut)
{
	NvmeMachine m;
	ReportCapture cap;
	std::string config = "nvme0=gpu1:gpu9, " + m.path("data") + "=gpu9";
	std::string json = init(config.c_str());
	EXPECT_NE(json.find("\"name\" : \"nvme0\", \"model\" : \"ModelN\", \"pcie\" : \"0000:00:03:0\", \"distance\" : \"3\", "
	                    "\"optimal_gpus\" : \"2\", \"numa_gpus\" : \"2\""),
	          std::string::npos) << json;
	auto notices = cap.at_level('N');
	ASSERT_EQ(notices.size(), 2u) << cap.dump();
	EXPECT_EQ(notices[0].message, "[nvme0=gpu1:gpu9] names GPUs this machine does not have (00000200); they are left out");
	EXPECT_EQ(notices[0].funcname, "apply_manual_config");
	EXPECT_NE(notices[1].message.find("=gpu9] names GPUs"), std::string::npos);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("database/f").c_str(), "optimal"), B);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("database/f").c_str(), "numa"), B);
	EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("data/t1/f").c_str(), "optimal"), 0);
}

namespace {

// Drops the calling thread's reports; unlike ReportCapture it leaves the
// process-wide verbosity alone, which the other thread reads.
void drop_reports(int, const char *, unsigned int, const char *, const char *) {}

} // namespace

// Queries that overlap a build (a failed one, then one that succeeds) see
// either no model or the whole of it.
TEST(TopologyApi, TheModelIsPublishedWhole)
{
	NvmeMachine m;
	std::atomic<bool> stop{false};
	std::atomic<int64_t> last{-1};
	std::string file = m.path("database/f");
	std::thread queries([&] {
		orvex_extra_register_ereport_callback(drop_reports);
		while (!stop.load())
		{
			int64_t v = orvex_get_optimal_gpus_v2(file.c_str(), "numa");
			if (v != -1)
				last.store(v);
		}
	});
	auto previous = orvex_extra_register_ereport_callback(drop_reports);
	EXPECT_EQ(init("nvme7=gpu0"), "(null)");
	init(nullptr);
	orvex_extra_register_ereport_callback(previous);
	while (last.load() == -1)
		std::this_thread::yield();
	stop.store(true);
	queries.join();
	EXPECT_EQ(last.load(), A | B);
}

// A query of a device met after the build resolves it under the cache's
// lock and reports what it found (at verbosity 1 and 2).  Those reports
// reach a callback only after the lock is let go: one that queries again,
// or leaves by siglongjmp, leaves the cache usable.
namespace {

sigjmp_buf query_landing;
int query_depth = 0;

void requery_callback(int, const char *, unsigned int, const char *, const char *)
{
	if (query_depth++ == 0)
		orvex_get_optimal_gpus_v2("/dev/null", "system");
	query_depth--;
}

void jump_callback(int, const char *, unsigned int, const char *, const char *)
{
	siglongjmp(query_landing, 1);
}

// True when a report of the query made the callback jump out of it.
bool query_jumps_out(const char *path)
{
	auto prev_cb = orvex_extra_register_ereport_callback(jump_callback);
	bool jumped = sigsetjmp(query_landing, 1) != 0;
	if (!jumped)
		orvex_get_optimal_gpus_v2(path, "optimal");
	orvex_extra_register_ereport_callback(prev_cb);
	return jumped;
}

} // namespace

TEST(TopologyApi, QueryReportsReachACallbackThatQueriesAgainOrJumpsOut)
{
	NvmeMachine m;
	init(nullptr);
	alarm(120); // a lock left held shows as a hang
	int verbosity = 1;
	int *prev_level = orvex_extra_register_ereport_level(&verbosity);
	// Devices the machine does not have, one per case: each is resolved
	// (and reported) at its first query only.
	const char *first_seen[] = {"/dev/null", "/proc/self", "/sys/kernel", "/dev/shm"};
	int next = 0;
	for (int level : {1, 2})
	{
		SCOPED_TRACE(level);
		verbosity = level;
		auto prev_cb = orvex_extra_register_ereport_callback(requery_callback);
		EXPECT_EQ(orvex_get_optimal_gpus_v2(first_seen[next++], "optimal"), 0);

		orvex_extra_register_ereport_callback(prev_cb);
		EXPECT_TRUE(query_jumps_out(first_seen[next++]));
		// The cache is not left locked.
		EXPECT_EQ(orvex_get_optimal_gpus_v2(m.path("database/f").c_str(), "optimal"), B);
	}
	orvex_extra_register_ereport_level(prev_level);
	alarm(0);
}
