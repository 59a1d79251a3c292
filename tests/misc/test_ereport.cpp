// The report operation, the per-thread error record and callbacks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <pthread.h>

#include <vector>

#include "orvex_extra.h"
#include "test_support.h"

using orvex_test::ReportCapture;

namespace {

// An error report fills the record with errno as its code and with the formatted text, where %m
// becomes strerror of that errno.
TEST(Ereport, ErrorFillsRecordWithErrnoOrMinusOne)
{
	ReportCapture cap;
	errno = EACCES;
	orvex_extra_ereport('E', "misc", 12, "some_func", "failed on open('%s'): %m", "/x");
	const char *file = nullptr, *func = nullptr;
	unsigned int line = 0;
	char buf[256];
	EXPECT_EQ(orvex_extra_get_error(&file, &line, &func, buf, sizeof(buf)), EACCES);
	EXPECT_STREQ(file, "misc");
	EXPECT_EQ(line, 12u);
	EXPECT_STREQ(func, "some_func");
	EXPECT_EQ(std::string(buf), std::string("failed on open('/x'): ") + strerror(EACCES));
	ASSERT_EQ(cap.reports().size(), 1u);
	EXPECT_EQ(cap.reports()[0].message, buf);

	errno = 0;
	orvex_extra_ereport('E', "misc", 1, "f", "no errno");
	// With errno 0 the recorded code is -1.
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0), -1);
	// read once
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0), 0);
}

// Notice, info and debug reports reach the callback but leave the record empty.
TEST(Ereport, NonErrorLevelsLeaveRecordAlone)
{
	ReportCapture cap;
	errno = EIO;
	for (int level : {'N', 'I', 'D'})
		orvex_extra_ereport(level, "misc", 1, "f", "level %c", level);
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(cap.reports().size(), 3u);
}

TEST(Ereport, LongMessagesReachCallbackWholeAndRecordKeeps1998)
{
	ReportCapture cap;
	// A trailing 'z' makes any cut at the end of the message visible. The callback must get each
	// length whole, and the record keeps the first min(len, 1998) characters, so 5000 gives 1998.
	for (size_t len : {159u, 160u, 319u, 320u, 5000u})
	{
		cap.clear();
		std::string msg(len, 'x');
		msg[len - 1] = 'z';
		errno = EINVAL;
		orvex_extra_ereport('E', "misc", 1, "f", "%s", msg.c_str());
		ASSERT_EQ(cap.reports().size(), 1u);
		EXPECT_EQ(cap.reports()[0].message, msg) << len;
		char buf[4096];
		orvex_extra_get_error(nullptr, nullptr, nullptr, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf), msg.substr(0, std::min<size_t>(len, 1998))) << len;
	}
}

TEST(Ereport, PercentMUsesErrnoOfTheReporterEvenWhenFormattingRetries)
{
	ReportCapture cap;
	std::string pad(300, 'p');
	errno = ENOENT;
	// The 300-character prefix makes a long message; %m must still give strerror(ENOENT), the
	// errno at the time of the call.
	orvex_extra_ereport('N', "misc", 1, "f", "%s: %m", pad.c_str());
	ASSERT_EQ(cap.reports().size(), 1u);
	EXPECT_EQ(cap.reports()[0].message, pad + ": " + strerror(ENOENT));
}

// A message of any length is formatted without a stack buffer of its size:
// a thread with a small stack reports a 6,000,000-byte path, as a read of
// such a path does.  The callback gets the text cut at the documented bound
// (on a character boundary), the record its first 1998 characters.
TEST(Ereport, HugeMessagesOnASmallStackAreCutAtTheDocumentedBound)
{
	std::string path(6000000, 'p');
	path[0] = '/';
	// A two-byte character straddles the callback's bound.
	const size_t bound = ORVEX_EXTRA_REPORT_MESSAGE_MAX - 1;
	// Places a two-byte character at offsets bound-1 and bound, so a cut at bound would split it;
	// the callback must get bound-1 bytes instead.
	path.replace(bound - 1, 2, "\xc3\xa9");
	struct Outcome
	{
		std::vector<orvex_test::Report> reports;
		int rc = 0;
		orvex_test::PendingError err;
	} direct, through_read;
	auto run = [&] {
		{
			ReportCapture cap;
			errno = ENAMETOOLONG;
			orvex_extra_ereport('E', "misc", 1, "f", "%s", path.c_str());
			direct.reports = cap.reports();
			direct.err = orvex_test::take_error();
		}
		ReportCapture cap;
		// Initializes the driver before the read call below.
		gpudirect__driver_init_v2();
		uint64_t iov[3] = {1, 0, uint64_t{1} << 32}; // one chunk of one page
		char host[64];
		// Reading the path fails at stat with ENAMETOOLONG. The 16-character prefix "failed on
		// stat('" pushes the two-byte character past the cut, so this report keeps all bound
		// bytes.
		through_read.rc = vfs_fallback__read_file_iov(path.c_str(), 0, 0, host, sizeof(host), 0,
		                                              reinterpret_cast<IoVector *>(iov),
		                                              nullptr, nullptr);
		through_read.reports = cap.reports();
		through_read.err = orvex_test::take_error();
	};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// A 256 KiB stack cannot hold a buffer the size of the 6,000,000-byte message.
	pthread_attr_setstacksize(&attr, 256 * 1024);
	pthread_t thread;
	// The capture-less lambda converts to the function pointer pthread_create needs; run reaches
	// it through the void* argument.
	ASSERT_EQ(pthread_create(&thread, &attr, [](void *arg) -> void * {
		(*static_cast<decltype(run) *>(arg))();
		return nullptr;
	}, &run), 0);
	pthread_join(thread, nullptr);
	pthread_attr_destroy(&attr);

	ASSERT_EQ(direct.reports.size(), 1u);
	// Compared as booleans: a failure must not print megabytes.
	EXPECT_TRUE(direct.reports[0].message == path.substr(0, bound - 1))
		<< "cut before the character; got " << direct.reports[0].message.size() << " bytes";
	EXPECT_EQ(direct.err.errcode, ENAMETOOLONG);
	EXPECT_TRUE(direct.err.message == path.substr(0, 1998));

	EXPECT_EQ(through_read.rc, -1);
	ASSERT_EQ(through_read.reports.size(), 1u);
	const std::string expected = "failed on stat('" + path + "'): " + strerror(ENAMETOOLONG);
	EXPECT_TRUE(through_read.reports[0].message == expected.substr(0, bound))
		<< through_read.reports[0].message.size() << " bytes";
	EXPECT_EQ(through_read.err.errcode, ENAMETOOLONG);
	EXPECT_TRUE(through_read.err.message == expected.substr(0, 1998));
}

TEST(Ereport, SetErrorFormatsPercentMFromTheCodeItStores)
{
	errno = EINTR;
	// set_error expands %m from the code it stores, ENOSPC, and leaves errno at EINTR.
	__orvex_extra_set_error(ENOSPC, "misc", 1, "f", "write: %m");
	EXPECT_EQ(errno, EINTR);
	char buf[128];
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, buf, sizeof(buf)), ENOSPC);
	EXPECT_EQ(std::string(buf), std::string("write: ") + strerror(ENOSPC));
}

TEST(Ereport, GetErrorTruncationAndNullOutputs)
{
	errno = EPERM;
	orvex_extra_ereport('E', "misc", 1, "f", "abcdef");
	char one[1] = {'q'};
	// A one-byte buffer gets only the terminator, and a four-byte buffer gets "abc".
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, one, 1), EPERM);
	EXPECT_EQ(one[0], '\0');

	errno = EPERM;
	orvex_extra_ereport('E', "misc", 1, "f", "abcdef");
	char four[4];
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, four, sizeof(four)), EPERM);
	EXPECT_STREQ(four, "abc");

	// Nothing pending: outputs untouched.
	const char *file = "unchanged";
	unsigned int line = 77;
	char buf[8] = "keep";
	// Null outputs are allowed; with nothing pending the others keep their values.
	EXPECT_EQ(orvex_extra_get_error(&file, &line, nullptr, buf, sizeof(buf)), 0);
	EXPECT_STREQ(file, "unchanged");
	EXPECT_EQ(line, 77u);
	EXPECT_STREQ(buf, "keep");
}

TEST(Ereport, SetErrorWithZeroKeepsPendingError)
{
	errno = EBUSY;
	orvex_extra_ereport('E', "misc", 5, "first", "first");
	// A code of 0 neither replaces nor clears the pending error.
	__orvex_extra_set_error(0, "misc", 6, "second", "second");
	char buf[64];
	const char *func = nullptr;
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, &func, buf, sizeof(buf)), EBUSY);
	EXPECT_STREQ(buf, "first");
	EXPECT_STREQ(func, "first");

	// A nonzero code replaces the pending error along with its line and function.
	__orvex_extra_set_error(42, "gpudirect", 9, "setter", "code %d", 42);
	unsigned int line = 0;
	EXPECT_EQ(orvex_extra_get_error(nullptr, &line, &func, buf, sizeof(buf)), 42);
	EXPECT_STREQ(buf, "code 42");
	EXPECT_EQ(line, 9u);
}

TEST(Ereport, CallbacksAndRecordsArePerThread)
{
	ReportCapture cap;
	int other_reports_seen_here = -1;
	int other_pending = -1;
	// No capture is installed on the new thread, so the default callback writes to stderr and its
	// own record takes the error.
	std::thread t([&] {
		// The default callback is in force here; send its line to a pipe.
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		int saved = dup(2);
		// Sends fd 2 into the pipe so the default callback's line can be read back.
		dup2(fds[1], 2);
		errno = EIO;
		orvex_extra_ereport('E', "misc", 3, "f", "on the other thread");
		fflush(stderr);
		dup2(saved, 2);
		close(saved);
		close(fds[1]);
		char buf[256] = {};
		ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
		close(fds[0]);
		ASSERT_GT(n, 0);
		EXPECT_STREQ(buf, "orvex-extra: [error] on the other thread (misc:3)\n");
		// The other thread's record holds EIO, while the main thread's stays empty.
		other_pending = orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0);
	});
	t.join();
	other_reports_seen_here = static_cast<int>(cap.reports().size());
	EXPECT_EQ(other_reports_seen_here, 0);
	EXPECT_EQ(other_pending, EIO);
	EXPECT_EQ(orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0), 0);
}

struct LabelCase
{
	int level;
	const char *label;
};

TEST(Ereport, DefaultCallbackLabels)
{
	// 'N' and any letter without a label print "unknown".
	for (LabelCase c : {LabelCase{'E', "error"}, LabelCase{'I', "info"}, LabelCase{'D', "debug"},
	                    LabelCase{'N', "unknown"}, LabelCase{'X', "unknown"}})
	{
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		// Flushes earlier output so it does not end up in the pipe.
		fflush(stderr);
		int saved = dup(2);
		dup2(fds[1], 2);
		orvex_extra_ereport(c.level, "pcie", 42, "func", "msg %d", 7);
		fflush(stderr);
		dup2(saved, 2);
		close(saved);
		close(fds[1]);
		char buf[256] = {};
		ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
		close(fds[0]);
		EXPECT_EQ(std::string(buf), std::string("orvex-extra: [") + c.label + "] msg 7 (pcie:42)\n");
	}
	// Clears the error left by the 'E' case.
	orvex_extra_get_error(nullptr, nullptr, nullptr, nullptr, 0);
}

TEST(Ereport, RegisterLevelReturnsPreviousPointer)
{
	int mine = 2;
	// Registering returns the previous pointer, and registering that pointer again returns &mine,
	// which restores the original.
	int *prev = orvex_extra_register_ereport_level(&mine);
	ASSERT_NE(prev, nullptr);
	EXPECT_EQ(orvex_extra_ereport_level, &mine);
	EXPECT_EQ(orvex_extra_register_ereport_level(prev), &mine);
	EXPECT_EQ(orvex_extra_diagnosis_level, 0);
}

} // namespace
