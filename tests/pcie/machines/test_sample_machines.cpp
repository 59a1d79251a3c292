// The sample machines themselves: links that resolve inside the sample as
// sysfs writes them, device numbers bound on request, name-ordered listings.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "machine_support.h"
#include "test_support.h"

using namespace orvex_machines;

namespace {

// Returns the link's own text without following it, or an empty string when readlink fails, so a
// missing link reads as "". readlink does not add a terminating NUL, so the string is built from
// the returned length n.
std::string link_text(const std::string &path)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
	return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Returns the first line without its newline, or an empty string when the file cannot be opened.
std::string first_line(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	return line;
}

TEST(SampleMachines, LinksReadAsSysfsWritesThem)
{
	std::string m = built_sample("dual-socket-8gpu");
	EXPECT_EQ(link_text(m + "/sys/dev/block/259:0/device"), "../../nvme0");
	EXPECT_EQ(link_text(m + "/sys/dev/block/259:10/device"), "../../nvme-subsys3");
	EXPECT_EQ(link_text(m + "/sys/devices/virtual/block/md0/md/rd0"), "dev-nvme4n1");
	EXPECT_EQ(link_text(m + "/sys/class/pci_bus/0000:19/device"), "../../../0000:18:00.0");
	// Only the start is compared, because the link goes on below the root complex.
	EXPECT_EQ(link_text(m + "/sys/dev/block/259:6").rfind("../../devices/pci0000:97/", 0), 0u);
	// Followed through the links, as the library reads them.
	EXPECT_EQ(first_line(m + "/sys/dev/block/259:6/../dev"), "259:5");
	// Goes from md0's slot link rd1 through its dev- directory and that directory's block link to
	// the member's dev file.
	EXPECT_EQ(first_line(m + "/sys/dev/block/9:0/md/rd1/block/dev"), "259:0");
	EXPECT_EQ(first_line(m + "/sys/class/pci_bus/0000:19/device/0000:19:00.0/class"), "0x030200");
	EXPECT_EQ(first_line(m + "/sys/class/nvme/nvme8/transport"), "tcp");
}

TEST(SampleMachines, BindMovesTheDeviceThatHeldTheNumber)
{
	orvex_test::TempDir tmp;
	std::string m = tmp.path() + "/m";
	// md0 takes 259:1 and nvme0n1 takes 7:0, both numbers held by other devices before the bind.
	generate("dual-socket-8gpu", m, {"md0=259:1", "nvme0n1=7:0"});
	auto target = [&](const char *dev) {
		std::string t = link_text(m + "/sys/dev/block/" + dev);
		return t.substr(t.rfind('/') + 1);
	};
	EXPECT_EQ(target("259:1"), "md0");
	EXPECT_EQ(first_line(m + "/sys/devices/virtual/block/md0/dev"), "259:1");
	EXPECT_EQ(target("7:0"), "nvme0n1");
	// nvme1n1 and loop0 held those numbers and moved to free minors.
	EXPECT_EQ(target("259:12"), "nvme1n1");
	EXPECT_EQ(target("7:1"), "loop0");
	EXPECT_EQ(target("9:1"), "md1");
	// 9:0 was md0's number; nothing takes it after md0 moves, so the link is missing and link_text
	// gives "".
	EXPECT_EQ(link_text(m + "/sys/dev/block/9:0"), "");
}

TEST(SampleMachines, DirectoriesAreListedInNameOrder)
{
	orvex_test::TempDir tmp;
	// Created out of name order, so only a listing sorted by name gives the expected text:
	// uppercase 'L' sorts before lowercase 'p', and "16" < "5d" < "b0".
	for (const char *name : {"pci0000:b0", "pci0000:16", "virtual", "pci0000:5d", "LNXSYSTM:00"})
		ASSERT_EQ(mkdir((tmp.path() + "/" + name).c_str(), 0755), 0);
	DIR *d = opendir(tmp.path().c_str());
	ASSERT_NE(d, nullptr);
	std::string names;
	while (struct dirent *e = readdir(d))
		names += std::string(e->d_name) + " ";
	// After rewinddir, the first entry must again be ".", the start of the same order.
	rewinddir(d);
	struct dirent *again = readdir(d);
	std::string first = again ? again->d_name : "(none)";
	closedir(d);
	EXPECT_EQ(names, ". .. LNXSYSTM:00 pci0000:16 pci0000:5d pci0000:b0 virtual ");
	EXPECT_EQ(first, ".");
}

} // namespace
