// Runs orvex-extra as a user would and collects what it printed, and builds
// small machines (sysfs and procfs trees) for it to look at.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex_test {

struct ToolResult
{
	int status = -1;
	std::string out, err;
	// Lines of standard error.
	std::vector<std::string> err_lines() const;
};

// Runs the tool with the arguments; extra_env entries are "NAME=value" and
// replace inherited variables of the same name.
ToolResult run_tool(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {});

// Skips the test when the tool reported that the library lacks a part that
// has not been built yet.
#define SKIP_IF_PART_MISSING(result)                                                \
	do {                                                                             \
		if ((result).err.find("that part is not built yet") != std::string::npos)   \
			GTEST_SKIP() << "library part missing: " << (result).err;                 \
	} while (0)

// Tests that start the library: it probes the cloud metadata address, so
// they run only inside a private network namespace.
class LibraryToolTest : public ::testing::Test
{
protected:
	void SetUp() override;
};

// Writes a file, creating the directories on its way.
void put_file(const std::string &path, const std::string &content);

// One root complex with a bridge, and below the bridge one GPU (GPU-0001)
// and one NVMe controller (nvme0): distance 3.
void make_small_machine(const std::string &root);

} // namespace orvex_test

namespace orvex_test {

// Writes sample machine `name` below dir with genmachine.py; binds, as
// "DEV=MAJ:MIN", give sample block devices real device numbers.
std::string make_sample_machine(const std::string &dir, const std::string &name,
                                const std::vector<std::string> &binds = {});
// "MAJ:MIN" of the file system that holds path.
std::string device_number_of(const std::string &path);

} // namespace orvex_test
