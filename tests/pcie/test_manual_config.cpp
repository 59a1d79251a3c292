// The manual affinity configuration: its syntax, its errors and what it
// changes in the model.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "machine_fixture.h"
#include "pcie_test_util.h"

using namespace orvex_test;

namespace {

// nvme0 and nvme1; the fixture directory lies on a block device of the
// machine that has no affinity.
struct ConfigMachine : Machine
{
	// The fixture root with every symlink resolved. Directory entries are stored in resolved form,
	// so the tests compare them against this path.
	std::string real_root;

	// The block device dm-0 is given the device number of the filesystem holding the fixture root,
	// so that directory entries under the root resolve to a known device. Both controllers then
	// start with the mask 0x80 (GPU 7), which no case sets, so an untouched controller shows up
	// unchanged.
	ConfigMachine()
	{
		char buf[PATH_MAX];
		real_root = realpath(root().c_str(), buf);
		struct stat st;
		stat(root().c_str(), &st);
		// Per stat, st_dev is the device holding the root, which here is the block device dm-0.
		block("sys/devices/virtual/block/dm-0", major(st.st_dev), minor(st.st_dev));
		std::string rc = root_complex(0, 0, "1\n");
		nvme(function(rc, "0000:00:01.0"), "nvme0");
		nvme(function(rc, "0000:00:02.0"), "nvme1");
		std::filesystem::create_directories(root() + "/data");
		// A regular file, so that a directory entry naming it fails its stat with "Not a
		// directory".
		write("file", "x");
		std::filesystem::create_directory_symlink(root() + "/data", root() + "/alias");
		// The lists are emptied before discovery, so only the two controllers created above are
		// found.
		reset_topology();
		orvex::sysfs_read_pcie_root_complex();
		for (PcieDevice *d : chain_members(&orvex::topology().pcie_nvme_list))
			d->optimal_gpus = d->numa_gpus = 0x80;
		// GPUs 0 to 62 exist: entries name them freely.
		orvex::topology().system_gpus = ~GpuMask{0} >> 1;
	}

	PcieDevice *nvme(int n) const
	{
		// 0 selects the controller created first; any other value selects the second.
		return find_device(&orvex::topology().pcie_nvme_list, n == 0 ? "0000:00:01.0" : "0000:00:02.0");
	}
	using Machine::nvme;

	// Returns the directory entries in list order as path and mask pairs, and checks that each
	// stored length matches its string.
	std::vector<std::pair<std::string, GpuMask>> dirs() const
	{
		std::vector<std::pair<std::string, GpuMask>> out;
		ORVEX_DLIST_FOREACH(iter, next, &orvex::topology().vfs_dir_list)
		{
			auto *e = ORVEX_DLIST_ENTRY(iter, ManualDirEntry, chain);
			EXPECT_EQ(e->dir_len, strlen(e->dir));
			out.emplace_back(e->dir, e->optimal_gpus);
		}
		return out;
	}
};

} // namespace

TEST(ManualConfig, ControllersGetTheConfiguredSets)
{
	ConfigMachine m;
	// Spaces around keys, values and colons are dropped, so " nvme0 = gpu0 : gpu1 " gives 0x3. An
	// empty value means the same as "none". "gpu010" is decimal 10, which gives 0x400. Empty names
	// between colons and empty entries between commas are skipped. A later entry for the same
	// controller replaces the earlier one, so nvme1 ends as 0x8 (gpu3) rather than 0xe.
	struct Case { const char *config; GpuMask nvme0, nvme1; } cases[] = {
		{" nvme0 = gpu0 : gpu1 ", 0x3, 0x80},
		{"nvme0=gpu62", GpuMask{1} << 62, 0x80},
		{"nvme0=", 0, 0x80},
		{"nvme0=none,nvme1=gpu010", 0, 0x400},
		{"nvme1=gpu1::gpu2:,nvme1=gpu3", 0x80, 0x8},
		{",,nvme1=:gpu4:,", 0x80, 0x10},
		{"", 0x80, 0x80},
		{",,,", 0x80, 0x80},
	};
	for (const auto &c : cases)
	{
		// Each case changes both fields, so both are reset before the next case.
		m.nvme(0)->optimal_gpus = m.nvme(0)->numa_gpus = 0x80;
		m.nvme(1)->optimal_gpus = m.nvme(1)->numa_gpus = 0x80;
		ReportCapture cap;
		EXPECT_TRUE(orvex::apply_manual_config(c.config)) << c.config << cap.dump();
		EXPECT_EQ(m.nvme(0)->optimal_gpus, c.nvme0) << c.config;
		EXPECT_EQ(m.nvme(0)->numa_gpus, c.nvme0) << c.config;
		EXPECT_EQ(m.nvme(1)->optimal_gpus, c.nvme1) << c.config;
		EXPECT_EQ(m.nvme(1)->numa_gpus, c.nvme1) << c.config;
		// Controller entries never add directory entries.
		EXPECT_TRUE(m.dirs().empty());
	}
}

TEST(ManualConfig, DirectoriesAreStoredResolvedWithASlash)
{
	ConfigMachine m;
	// All three keys reach the same directory: through the symlink, with a trailing slash, and
	// through "/./". Each one is stored as its own entry, in order, and none is merged.
	std::string config = m.root() + "/alias=gpu1, " + m.root() + "/data/=gpu2:gpu3, " + m.root() + "/./data=none";
	ASSERT_TRUE(orvex::apply_manual_config(config.c_str()));
	std::string dir = m.real_root + "/data/";
	// gpu1 gives 0x2 and gpu2:gpu3 gives 0xc.
	EXPECT_EQ(m.dirs(), (std::vector<std::pair<std::string, GpuMask>>{{dir, 0x2}, {dir, 0xc}, {dir, 0}}));
	// The block device of the directory has been resolved and cached.
	struct stat st;
	stat(m.root().c_str(), &st);
	ReportCapture cap(2);
	BlkdevInfo *info = orvex::sysfs_lookup_optimal_gpus(major(st.st_dev), minor(st.st_dev));
	ASSERT_NE(info, nullptr);
	EXPECT_STREQ(info->name, "dm-0");
	EXPECT_TRUE(cap.reports().empty()) << cap.dump();
}

TEST(ManualConfig, ErrorsStopAtTheFailingEntry)
{
	ConfigMachine m;
	std::string file = m.root() + "/file";
	std::string missing = m.root() + "/missing";
	// The quoted text is the entry with its outer spaces and the spaces around "=" removed. An
	// entry of only spaces is a syntax error, while an empty entry is skipped. GPU names run from
	// gpu0 to gpu62. Keys are case-sensitive. The value is checked before the key, so "bad
	// key=gpu64" fails on the GPU name. A path key gets a slash appended before its stat.
	struct Case { std::string config; std::string message; } cases[] = {
		{"nvme0", "syntax error at [nvme0]"},
		{"nvme0=gpu0,  ", "syntax error at [  ]"},
		{"data=gpu0", "syntax error at [data=gpu0]"},
		{" data = gpu0 : gpu1 ", "syntax error at [data=gpu0 : gpu1]"},
		{"nvme0=gpu63", "invalid GPU name [gpu63]"},
		{"nvme0=gpu", "invalid GPU name [gpu]"},
		{"nvme0=gpu1x", "invalid GPU name [gpu1x]"},
		{"nvme0=GPU1", "invalid GPU name [GPU1]"},
		{"nvme0=None", "invalid GPU name [None]"},
		{"nvme0=gpu+1", "invalid GPU name [gpu+1]"},
		{"nvme0=gpu99999999999999999999", "invalid GPU name [gpu99999999999999999999]"},
		{"nvme0=gpu0: :gpu1", "invalid GPU name []"},
		{"bad key=gpu64", "invalid GPU name [gpu64]"},
		{"nvme=gpu0", "invalid device name [nvme]"},
		{"nvme0n1=gpu0", "invalid device name [nvme0n1]"},
		{"NVME0=gpu0", "syntax error at [NVME0=gpu0]"},
		{"nvme7=gpu0", "no such nvme device [nvme7]"},
		{"nvme00=gpu0", "no such nvme device [nvme00]"},
		{missing + "=gpu0", "unable to resolve real-path of '" + missing + "'"},
		{file + "=gpu0", "failed on stat('" + m.real_root + "/file/'): Not a directory"},
	};
	for (const auto &c : cases)
	{
		// A fresh capture for each case, so that exactly this case's error is counted.
		ReportCapture cap;
		EXPECT_FALSE(orvex::apply_manual_config(c.config.c_str())) << c.config;
		auto errors = cap.at_level('E');
		ASSERT_EQ(errors.size(), 1u) << c.config << "\n" << cap.dump();
		EXPECT_EQ(errors[0].message, c.message);
		EXPECT_EQ(errors[0].funcname, "apply_manual_config");
		EXPECT_EQ(take_error().message, c.message);
	}
	// Entries before the failing one have been applied.
	EXPECT_FALSE(orvex::apply_manual_config("nvme1=gpu5,nvme0=gpu64"));
	EXPECT_EQ(m.nvme(1)->optimal_gpus, 0x20u);
}
