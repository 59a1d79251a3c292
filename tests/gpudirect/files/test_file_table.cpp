// The registered file table: one shared record per file, reference counts,
// the mode fixed at birth, and the errors of open.
#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gpudirect/cufile_api.h"
#include "misc/fatal_mutex.h"
#include "gpudirect/file_table.h"
#include "orvex_testbed.h"
#include "test_support.h"

using orvex::CuFileDesc;
using orvex_test::ReportCapture;
using orvex_test::TempDir;
using orvex_test::count_open_fds;
using orvex_test::take_error;

namespace {

// Initialises the driver and the test cuFile layer, and records the open descriptor count.
// Teardown then checks that the count came back and that no cuFile handle is still registered, so
// any test that leaks a record or descriptor fails there.
class FileTable : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Init has to run first: the page-size check and every open depend on it.
		ASSERT_EQ(gpudirect__driver_init_v2(), 0);
		orvex_testbed_cufile_reset();
		fds_at_start_ = count_open_fds();
	}
	void TearDown() override
	{
		// Every path, success or failure, gives back what it took.
		EXPECT_EQ(count_open_fds(), fds_at_start_);
		// This check runs before the reset, because the reset would clear the count of handles
		// left registered.
		EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 0);
		orvex_testbed_cufile_reset();
	}

	TempDir dir_;
	int fds_at_start_ = 0;
};

// A record that reads through the VFS: no cuFile handle, no O_DIRECT.
void expect_vfs_record(const CuFileDesc *cfdesc, bool use_nvme_vorna)
{
	EXPECT_TRUE(cfdesc->vfs_fallback);
	EXPECT_EQ(cfdesc->use_nvme_vorna, use_nvme_vorna);
	EXPECT_EQ(cfdesc->fhandle, nullptr);
	// Neither O_DIRECT nor O_NONBLOCK may remain on the raw descriptor, since a buffered VFS read
	// through it must accept any buffer.
	EXPECT_EQ(fcntl(cfdesc->rawfd, F_GETFL) & (O_DIRECT | O_NONBLOCK), 0);
}

// The message of the one report a call made, which must be at that level.
std::string only_report(const ReportCapture &cap, int level)
{
	// Exactly one report is required. If there is none, an empty string is returned, so the
	// caller's comparison fails instead of indexing past the end.
	EXPECT_EQ(cap.reports().size(), 1u) << cap.dump();
	if (cap.reports().empty())
		return "";
	EXPECT_EQ(cap.reports()[0].level, level);
	return cap.reports()[0].message;
}

TEST(FileTableBucket, KnownKeys)
{
	// The bucket values are pinned, so any change to the hash shows up here.
	EXPECT_EQ(orvex::file_table_bucket(0, 0), 751u);
	EXPECT_EQ(orvex::file_table_bucket(2051, 12), 724u);
	// The key is st_dev XOR st_ino.
	EXPECT_EQ(orvex::file_table_bucket(2051 ^ 12, 0), 724u);
	// Even the largest key must land inside the table.
	EXPECT_LT(orvex::file_table_bucket(~0ull, 1), orvex::kFileTableBuckets);
}

TEST_F(FileTable, InitSetsThePageSizeAndCanBeRepeated)
{
	EXPECT_EQ(orvex::gpudirect_page_size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
	std::string path = dir_.write_file("a", "abc");
	CuFileDesc *held = __gpudirect__open_file(path.c_str(), false);
	ASSERT_NE(held, nullptr);
	// A second init leaves the records that readers hold in place.
	ASSERT_EQ(gpudirect__driver_init_v2(), 0);
	CuFileDesc *again = __gpudirect__open_file(path.c_str(), false);
	// The held record survives the second init and is found again, so this open raises its count
	// to 2 and both closes are needed.
	EXPECT_EQ(again, held);
	EXPECT_EQ(held->refcnt, 2);
	__cufile__close_file(again);
	__cufile__close_file(held);
}

TEST_F(FileTable, LinksShareOneRecordNamedByTheFirstOpener)
{
	std::string path = dir_.write_file("data", std::string(10000, 'x'));
	std::string hard = dir_.path() + "/hard";
	std::string soft = dir_.path() + "/soft";
	ASSERT_EQ(link(path.c_str(), hard.c_str()), 0);
	ASSERT_EQ(symlink(path.c_str(), soft.c_str()), 0);

	ReportCapture cap(2);
	CuFileDesc *first = __gpudirect__open_file(path.c_str(), false);
	ASSERT_NE(first, nullptr) << cap.dump();
	// The first open takes one raw descriptor; the opens through the links add none, as the check
	// at 651 repeats.
	EXPECT_EQ(count_open_fds(), fds_at_start_ + 1);
	// Cleared so that only the reports from the two reusing opens are counted.
	cap.clear();
	CuFileDesc *by_hard = __gpudirect__open_file(hard.c_str(), false);
	CuFileDesc *by_soft = __gpudirect__open_file(soft.c_str(), false);
	EXPECT_EQ(by_hard, first);
	EXPECT_EQ(by_soft, first);
	EXPECT_EQ(first->refcnt, 3);
	// The record keeps the path of the first opener, not the names of the links.
	EXPECT_STREQ(first->filename, path.c_str());
	EXPECT_EQ(count_open_fds(), fds_at_start_ + 1);
	ASSERT_EQ(cap.reports().size(), 2u) << cap.dump();
	EXPECT_EQ(cap.reports()[0].level, 'D');
	// The count in the report is the value before this open bumps it: 1 for the second opener and
	// 2 for the third, ending at 3.
	EXPECT_EQ(cap.reports()[0].message, "file descriptor of '" + path + "' reused (refcnt: 1)");
	EXPECT_EQ(cap.reports()[0].funcname, "__gpudirect__open_file");
	EXPECT_EQ(cap.reports()[1].message, "file descriptor of '" + path + "' reused (refcnt: 2)");

	// The descriptor closes exactly once, at the last close.
	const int rawfd = first->rawfd;
	__cufile__close_file(by_soft);
	__cufile__close_file(by_hard);
	EXPECT_EQ(count_open_fds(), fds_at_start_ + 1);
	// F_GETFD still succeeds here, which shows that the two earlier closes only lowered the count.
	EXPECT_NE(fcntl(rawfd, F_GETFD), -1);
	cap.clear();
	__cufile__close_file(first);
	// After the last close F_GETFD fails, so the descriptor has really been closed.
	EXPECT_EQ(fcntl(rawfd, F_GETFD), -1);
	EXPECT_EQ(only_report(cap, 'D'),
	          "cufile: file handle '" + path + "' (rawfd=" + std::to_string(rawfd) +
	          ") was unregistered/closed");
	EXPECT_EQ(cap.reports()[0].funcname, "__cufile__close_file");
}

TEST_F(FileTable, ReopenAfterLastCloseMakesAFreshRecord)
{
	std::string path = dir_.write_file("a", "short");
	CuFileDesc *cfdesc = __gpudirect__open_file(path.c_str(), false);
	ASSERT_NE(cfdesc, nullptr);
	// st_size is taken at open: 5 bytes for "short".
	EXPECT_EQ(cfdesc->stat.st_size, 5);
	__cufile__close_file(cfdesc);
	// No idle cache: the new size is seen.
	dir_.write_file("a", "a little longer");
	cfdesc = __gpudirect__open_file(path.c_str(), false);
	ASSERT_NE(cfdesc, nullptr);
	EXPECT_EQ(cfdesc->refcnt, 1);
	// "a little longer" is 15 bytes; seeing that size proves the old record was dropped at the
	// last close rather than kept.
	EXPECT_EQ(cfdesc->stat.st_size, 15);
	__cufile__close_file(cfdesc);
}

TEST_F(FileTable, KernelDriverRecordIsPlainAndReportedAtInfo)
{
	std::string path = dir_.write_file("nv", "data");
	ReportCapture cap(1);
	// Passing true asks for nvme_vorna mode, whose record reads through the VFS even when nothing
	// has failed.
	CuFileDesc *cfdesc = __gpudirect__open_file(path.c_str(), true);
	ASSERT_NE(cfdesc, nullptr) << cap.dump();
	expect_vfs_record(cfdesc, true);
	EXPECT_EQ(only_report(cap, 'I'),
	          "nvme_vorna: file handle '" + path + "' was registered using VFS fallback mode");
	__cufile__close_file(cfdesc);
}

TEST_F(FileTable, FileWithoutDirectIoFallsBackToVfs)
{
	// procfs refuses O_DIRECT but opens for ordinary reads.
	const char *path = "/proc/version";
	ReportCapture cap(1);
	CuFileDesc *cfdesc = __gpudirect__open_file(path, false);
	ASSERT_NE(cfdesc, nullptr) << cap.dump();
	expect_vfs_record(cfdesc, false);
	EXPECT_EQ(only_report(cap, 'I'),
	          "cufile: file handle '/proc/version' was registered using VFS fallback mode");
	__cufile__close_file(cfdesc);
}

// The first opener fixes the mode. Opening the same file in the other mode fails with EBUSY and
// leaves the count at 1, and this is checked in both orders.
TEST_F(FileTable, OtherModeIsRefusedAndCountsStay)
{
	std::string path = dir_.write_file("m", "data");
	for (bool first_mode : {false, true})
	{
		SCOPED_TRACE(first_mode);
		ReportCapture cap;
		CuFileDesc *held = __gpudirect__open_file(path.c_str(), first_mode);
		ASSERT_NE(held, nullptr) << cap.dump();
		EXPECT_EQ(__gpudirect__open_file(path.c_str(), !first_mode), nullptr);
		EXPECT_EQ(held->refcnt, 1);
		auto err = take_error();
		EXPECT_EQ(err.errcode, EBUSY);
		const char *had = first_mode ? "nvme_vorna" : "cufile";
		const char *want = first_mode ? "cufile" : "nvme_vorna";
		EXPECT_EQ(err.message, "file '" + path + "' is already open for " + had +
		                       " reads; refusing to open it for " + want + " reads");
		EXPECT_EQ(err.funcname, "__gpudirect__open_file");
		__cufile__close_file(held);
	}
}

TEST_F(FileTable, MissingPathGivesStatError)
{
	std::string path = dir_.path() + "/missing";
	ReportCapture cap;
	// errno is cleared so that the ENOENT seen can only come from this call's stat.
	errno = 0;
	EXPECT_EQ(__gpudirect__open_file(path.c_str(), false), nullptr);
	auto err = take_error();
	EXPECT_EQ(err.errcode, ENOENT);
	EXPECT_EQ(err.message, "failed on stat('" + path + "'): " + strerror(ENOENT));
	EXPECT_EQ(err.funcname, "__gpudirect__open_file");
}

// A path that stat accepts and open refuses, for root as well: a socket.
// A socket (like a FIFO or a device) is not a regular file: refused before
// anything is opened.
TEST_F(FileTable, SocketIsRefusedAsNotARegularFile)
{
	std::string path = dir_.path() + "/sock";
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(sock, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// sun_path is a fixed-size array and strcpy has no bound, so the length is checked first.
	ASSERT_LT(path.size(), sizeof(addr.sun_path));
	strcpy(addr.sun_path, path.c_str());
	ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	for (bool use_nvme_vorna : {false, true})
	{
		ReportCapture cap;
		EXPECT_EQ(__gpudirect__open_file(path.c_str(), use_nvme_vorna), nullptr);
		auto err = take_error();
		EXPECT_EQ(err.errcode, EINVAL);
		EXPECT_EQ(err.message, "'" + path + "' is not a regular file");
		// Exactly one report is expected, because the refusal comes before anything is opened.
		EXPECT_EQ(cap.reports().size(), 1u) << cap.dump();
	}
	close(sock);
}

TEST_F(FileTable, UnreadableFileGivesOpenError)
{
	// Root's opens ignore mode bits, so the open would succeed and the test could not run.
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads files whatever their mode";
	std::string path = dir_.write_file("secret", "data");
	// Mode 0 lets stat succeed but makes open fail with EACCES.
	ASSERT_EQ(chmod(path.c_str(), 0), 0);
	ReportCapture cap;
	EXPECT_EQ(__gpudirect__open_file(path.c_str(), false), nullptr);
	auto err = take_error();
	EXPECT_EQ(err.errcode, EACCES);
	EXPECT_EQ(err.message, "failed on open('" + path + "'): " + strerror(EACCES));
}

// Runs fn(0) .. fn(nthreads - 1) on as many threads, released together.
template <typename Fn>
void run_together(int nthreads, Fn fn)
{
	// A barrier sized to nthreads holds each thread until all have arrived, so the calls start as
	// close together as possible.
	std::barrier sync(nthreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < nthreads; t++)
		threads.emplace_back([&, t] {
			sync.arrive_and_wait();
			fn(t);
		});
	for (auto &th : threads)
		th.join();
}

TEST_F(FileTable, ConcurrentFirstOpensMakeOneRecord)
{
	constexpr int kThreads = 8;
	// Each round uses a new file, so every round races a genuine first open.
	for (int round = 0; round < 20; round++)
	{
		std::string path = dir_.write_file("c" + std::to_string(round), "concurrent");
		std::vector<CuFileDesc *> got(kThreads);
		run_together(kThreads, [&](int t) { got[t] = __gpudirect__open_file(path.c_str(), false); });
		ASSERT_NE(got[0], nullptr);
		for (CuFileDesc *p : got)
			EXPECT_EQ(p, got[0]);
		EXPECT_EQ(got[0]->refcnt, kThreads);
		// However the race went, only one descriptor may be open for the shared record.
		EXPECT_EQ(count_open_fds(), fds_at_start_ + 1);
		run_together(kThreads, [&](int t) { __cufile__close_file(got[t]); });
		EXPECT_EQ(count_open_fds(), fds_at_start_);
	}
}

// File i holds its index as text, so its size is the digit count of i; a record handed to the
// wrong file would show the wrong size.
TEST_F(FileTable, ConcurrentOpensOfDifferentFilesKeepEveryRecord)
{
	constexpr int kThreads = 4, kFiles = 64;
	std::vector<std::string> paths;
	for (int i = 0; i < kFiles; i++)
		paths.push_back(dir_.write_file("f" + std::to_string(i), std::to_string(i)));
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			for (int repeat = 0; repeat < 20; repeat++)
			{
				std::vector<CuFileDesc *> held;
				for (const auto &p : paths)
					held.push_back(__gpudirect__open_file(p.c_str(), false));
				for (size_t i = 0; i < held.size(); i++)
				{
					ASSERT_NE(held[i], nullptr);
					// Worked example: file 10 holds "10", so its size must be 2.
					EXPECT_EQ(held[i]->stat.st_size, static_cast<off_t>(std::to_string(i).size()));
					__cufile__close_file(held[i]);
				}
			}
		});
	for (auto &th : threads)
		th.join();
}

// With the cuFile driver open, registration of ordinary files succeeds.
class CufileRegistration : public FileTable
{
protected:
	void SetUp() override
	{
		FileTable::SetUp();
		// The driver is opened after the base setup, which runs init first. Teardown closes the
		// driver before the base teardown checks that no handles remain registered.
		ASSERT_EQ(cuFileDriverOpen().err, 0);
	}
	void TearDown() override
	{
		cuFileDriverClose_v2();
		FileTable::TearDown();
	}
};

TEST_F(CufileRegistration, RegisteredOnceAndDeregisteredAtTheLastClose)
{
	std::string path = dir_.write_file("reg", "registered");
	const long registers = orvex_testbed_cufile_calls("cuFileHandleRegister");
	const long deregisters = orvex_testbed_cufile_calls("cuFileHandleDeregister");
	ReportCapture cap(2);
	CuFileDesc *first = __gpudirect__open_file(path.c_str(), false);
	ASSERT_NE(first, nullptr) << cap.dump();
	EXPECT_FALSE(first->vfs_fallback);
	EXPECT_NE(first->fhandle, nullptr);
	// Opened without blocking, then given plain flags: O_DIRECT stays.
	EXPECT_EQ(fcntl(first->rawfd, F_GETFL) & (O_DIRECT | O_NONBLOCK), O_DIRECT);
	const std::string fdtext = "(rawfd=" + std::to_string(first->rawfd) + ")";
	EXPECT_EQ(only_report(cap, 'D'), "cufile: file handle '" + path + "' " + fdtext + " was registered");

	CuFileDesc *second = __gpudirect__open_file(path.c_str(), false);
	EXPECT_EQ(second, first);
	// The second open reuses the record, so registration has still happened exactly once.
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleRegister"), registers + 1);
	EXPECT_EQ(orvex_testbed_cufile_registered_handles(), 1);
	__cufile__close_file(second);
	// Closing a non-last reference does not deregister; only the last close at 883 does.
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleDeregister"), deregisters);
	cap.clear();
	__cufile__close_file(first);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleDeregister"), deregisters + 1);
	EXPECT_EQ(only_report(cap, 'D'),
	          "cufile: file handle '" + path + "' " + fdtext + " was unregistered/closed");
}

TEST_F(CufileRegistration, RefusedRegistrationFallsBackWithoutDirectIo)
{
	std::string path = dir_.write_file("refused", "refused");
	const char *cuda_name = nullptr;
	// The name for CUDA result 2 is taken from the driver rather than written in, so the expected
	// text matches whichever driver is running.
	ASSERT_EQ(cuGetErrorName(2, &cuda_name), 0);
	struct Case
	{
		int status, cuda_result;
		std::string text;
	} cases[] = {
		{5008, 0, "GPUDirect Storage not supported on current file"},
		{5011, 2, cuda_name},
		{5011, 987654, "Unknown CUDA Driver Error"},
	};
	const long deregisters = orvex_testbed_cufile_calls("cuFileHandleDeregister");
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.text);
		// Makes cuFileHandleRegister fail with this case's status and CUDA result.
		orvex_testbed_cufile_fail("cuFileHandleRegister", 1, c.status, c.cuda_result);
		ReportCapture cap(1);
		CuFileDesc *cfdesc = __gpudirect__open_file(path.c_str(), false);
		ASSERT_NE(cfdesc, nullptr) << cap.dump();
		// The descriptor stays, now fit for buffered reads.
		expect_vfs_record(cfdesc, false);
		// The tail of the report is the status text, so the 5011 cases end with the CUDA name of
		// their second half.
		EXPECT_EQ(only_report(cap, 'I'),
		          "cufile: file handle '" + path + "' (rawfd=" + std::to_string(cfdesc->rawfd) +
		          ") was not registered, so fallbacked to VFS-read: " + c.text);
		__cufile__close_file(cfdesc);
	}
	// A handle that was never registered is never deregistered.
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleDeregister"), deregisters);
}

TEST_F(CufileRegistration, ConcurrentFirstOpensRegisterOnce)
{
	constexpr int kThreads = 6;
	std::string path = dir_.write_file("conc", "concurrent");
	const long registers = orvex_testbed_cufile_calls("cuFileHandleRegister");
	std::vector<CuFileDesc *> got(kThreads);
	// All six threads race the first open with the driver open; register must still be called only
	// once.
	run_together(kThreads, [&](int t) { got[t] = __gpudirect__open_file(path.c_str(), false); });
	run_together(kThreads, [&](int t) { __cufile__close_file(got[t]); });
	for (CuFileDesc *p : got)
		EXPECT_EQ(p, got[0]);
	EXPECT_EQ(orvex_testbed_cufile_calls("cuFileHandleRegister"), registers + 1);
}

using FatalMutexDeathTest = ::testing::Test;

TEST_F(FatalMutexDeathTest, FailedLockCallsEndTheProcess)
{
	// The threadsafe style re-runs the test binary in a new process for each death check.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
	pthread_mutex_t mutex;
	// An error-checking mutex makes misuse return errors instead of hanging, so the or-die
	// wrappers have an error to act on.
	pthread_mutex_init(&mutex, &attr);
	// An error-checking mutex refuses an unlock by a thread that does not
	// hold it, and a second lock by the one that does.  A sanitizer may add
	// lines of its own around ours.
	EXPECT_EXIT(orvex::mutex_unlock_or_die(&mutex), ::testing::ExitedWithCode(1),
	            std::string("failed on pthread_mutex_unlock: ") + strerror(EPERM) + "\n");
	// Within one child process the second lock by the holder fails with EDEADLK and must end the
	// process with code 1.
	EXPECT_EXIT({
		orvex::mutex_lock_or_die(&mutex);
		orvex::mutex_lock_or_die(&mutex);
	}, ::testing::ExitedWithCode(1),
	            std::string("failed on pthread_mutex_lock: ") + strerror(EDEADLK) + "\n");
	// Only the parent reaches this point, since both misuses ran in child processes.
	pthread_mutex_destroy(&mutex);
	pthread_mutexattr_destroy(&attr);
}

} // namespace
