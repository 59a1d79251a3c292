// The platform root puts ORVEX_EXTRA_FSROOT in front of sysfs/procfs paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "misc/platform_root.h"
#include "misc/lookup3.h"
#include "test_support.h"

using orvex_test::ScopedEnv;

TEST(PlatformRoot, PrefixesTheRoot)
{
	struct Case { const char *root; const char *expect; } cases[] = {
		{nullptr, "/sys/dev/block/259:0"},
		{"", "/sys/dev/block/259:0"},
		{"/", "/sys/dev/block/259:0"},
		{"/tmp/machine", "/tmp/machine/sys/dev/block/259:0"},
		{"/tmp/machine//", "/tmp/machine/sys/dev/block/259:0"},
	};
	for (const auto &c : cases)
	{
		ScopedEnv env("ORVEX_EXTRA_FSROOT", c.root);
		char buf[128];
		int n = orvex::platform_path(buf, sizeof(buf), "/sys/dev/block/%u:%u", 259u, 0u);
		EXPECT_STREQ(buf, c.expect);
		EXPECT_EQ(n, (int) strlen(c.expect));
		EXPECT_EQ(orvex::platform_root_length(), strlen(c.expect) - strlen("/sys/dev/block/259:0"));
	}
}

TEST(PlatformRoot, CutPathsAreTerminatedAndTellTheFullLength)
{
	ScopedEnv env("ORVEX_EXTRA_FSROOT", "/0123456789");
	for (size_t size : {1u, 5u, 11u, 12u, 20u})
	{
		char buf[32];
		memset(buf, 'x', sizeof(buf));
		int n = orvex::platform_path(buf, size, "/proc/%s", "nvme-vorna");
		EXPECT_EQ(n, (int) strlen("/0123456789/proc/nvme-vorna"));
		EXPECT_EQ(strlen(buf), size - 1);
		EXPECT_EQ(std::string(buf), std::string("/0123456789/proc/nvme-vorna").substr(0, size - 1));
	}
}

TEST(PlatformRoot, PathBuffersHoldTheLongestRoot)
{
	const std::string root = "/" + std::string(orvex::kPlatformRootMax - 2, 'r');
	ScopedEnv env("ORVEX_EXTRA_FSROOT", root.c_str());
	ASSERT_EQ(orvex::platform_root_length(), orvex::kPlatformRootMax - 1);

	orvex::PlatformPathBuf<sizeof("/proc/nvme-vorna")> path;
	ASSERT_TRUE(ORVEX_PLATFORM_PATH(path, "/proc/%s", "nvme-vorna"));
	EXPECT_EQ(std::string(path.str), root + "/proc/nvme-vorna");
	// A path beyond its own limit does not fit, whatever room the root left.
	EXPECT_FALSE(ORVEX_PLATFORM_PATH(path, "/proc/%s", "nvme-vorna-"));
}

// A root longer than the buffer is cut, but never to one that names another
// directory: slashes padding it are not dropped after the cut, and every
// path below the cut root is too long to open.
TEST(PlatformRoot, OverlongRootNamesNoOtherDirectory)
{
	orvex_test::TempDir machine;
	ASSERT_EQ(mkdir((machine.path() + "/proc").c_str(), 0755), 0);
	std::string control = machine.write_file("proc/nvme-vorna", "");
	ASSERT_EQ(access(control.c_str(), F_OK), 0);

	const std::string root = machine.path() + std::string(5000, '/') + "elsewhere";
	ScopedEnv env("ORVEX_EXTRA_FSROOT", root.c_str());
	EXPECT_EQ(orvex::platform_root_length(), orvex::kPlatformRootMax - 1);
	EXPECT_EQ(std::string(orvex::platform_root()), root.substr(0, orvex::kPlatformRootMax - 1));
	orvex::PlatformPathBuf<PATH_MAX> path;
	ASSERT_TRUE(ORVEX_PLATFORM_PATH(path, "/proc/nvme-vorna"));
	errno = 0;
	EXPECT_NE(access(path.str, F_OK), 0);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Lookup3, KnownBuckets)
{
	EXPECT_EQ(orvex::lookup3_bucket(0 ^ 0, 960), 751u);
	EXPECT_EQ(orvex::lookup3_bucket(2051 ^ 12, 960), 724u);
}
