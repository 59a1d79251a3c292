// The JSON topology report of every sample machine, byte for byte against
// tests/pcie/machines/golden/<machine>.json.  Regenerate the goldens with
//   ORVEX_UPDATE_GOLDEN=1 ctest --test-dir BUILD -R machines
// and read the diff before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "machine_support.h"
#include "test_support.h"

using namespace orvex_machines;

namespace {

void expect_golden(const std::string &name, const std::string &report)
{
	std::string file = name + ".json";
	if (updating_goldens()) {
		write_golden(file, report + "\n");
		return;
	}
	EXPECT_EQ(read_golden(file), report + "\n") << "report of " << name << " differs from "
						  << golden_path(file);
}

class MachineGolden : public testing::TestWithParam<const char *>
{
};

TEST_P(MachineGolden, ReportMatchesGolden)
{
	std::string machine = GetParam();
	std::string report = in_child([&] { return build_report(built_sample(machine)); });
	ASSERT_EQ(report.rfind("{", 0), 0u) << report;
	expect_golden(machine, report);
}

INSTANTIATE_TEST_SUITE_P(Samples, MachineGolden, testing::ValuesIn(machines_with_reports()),
			 [](const auto &info) { return test_name_of(info.param); });

// The nvidia-fs table of the sample lists what the tree holds, so the two
// discoveries must describe the machine identically.
TEST(MachineDiscoveries, SysfsAndNvidiaFsAgree)
{
	std::string sysfs = in_child([] { return build_report(built_sample("dual-socket-8gpu")); });
	std::string nvfs = in_child([] { return build_report(built_sample("dual-socket-8gpu-nvfs")); });
	ASSERT_EQ(sysfs.rfind("{", 0), 0u) << sysfs;
	EXPECT_EQ(sysfs, nvfs);
}

// A build discarded for its configuration leaves the GPU numbers it handed
// out; the next build of the same machine reports exactly the golden.
TEST(MachineDiscoveries, RebuildAfterRejectedConfigurationMatchesGolden)
{
	for (const char *machine : {"dual-socket-8gpu", "dual-socket-8gpu-nvfs"}) {
		std::string out = in_child([&] {
			std::string failed = build_report(built_sample(machine), "nvme99=gpu0");
			return failed + "\n" + build_report(built_sample(machine));
		});
		EXPECT_EQ(out.rfind("null: no such nvme device [nvme99]\n", 0), 0u) << out;
		if (!updating_goldens()) {
			EXPECT_EQ(out.substr(out.find('\n') + 1) + "\n",
				  read_golden(std::string(machine) + ".json"))
				<< machine;
		}
	}
}

// (pcie address, dindex) of every GPU item of a report, in report order.
std::vector<std::pair<std::string, std::string>> gpu_numbers(const std::string &report)
{
	auto field = [&](const std::string &key, size_t from, size_t &end) {
		size_t at = report.find("\"" + key + "\" : \"", from);
		if (at == std::string::npos)
			return std::string();
		at += key.size() + 6;
		end = report.find('"', at);
		return report.substr(at, end - at);
	};
	std::vector<std::pair<std::string, std::string>> numbers;
	size_t pos = 0, end = 0;
	for (std::string index; !(index = field("dindex", pos, end)).empty(); pos = end)
		numbers.emplace_back(field("pcie", end, end), index);
	return numbers;
}

// GPU numbers follow the first presentation of each GPU in the process,
// whichever discovery presents it: a table that lists the GPUs backwards,
// seen by a build that is then discarded, numbers them for the sysfs build
// that follows.
TEST(MachineDiscoveries, GpuNumbersFollowFirstPresentationAcrossDiscoveries)
{
	orvex_test::TempDir tmp;
	std::string nvfs = tmp.path() + "/nvfs";
	generate("dual-socket-8gpu-nvfs", nvfs);
	std::string table_path = nvfs + "/proc/driver/nvidia-fs/peer_distance";
	std::vector<std::string> lines;
	{
		std::ifstream in(table_path);
		for (std::string line; std::getline(in, line);)
			lines.push_back(line);
	}
	std::reverse(lines.begin() + 1, lines.end());
	{
		std::ofstream out(table_path, std::ios::trunc);
		for (const auto &line : lines)
			out << line << "\n";
	}

	std::string out = in_child([&] {
		build_report(nvfs, "nvme99=gpu0");
		return build_report(built_sample("dual-socket-8gpu"));
	});
	auto numbers = gpu_numbers(out);
	ASSERT_EQ(numbers.size(), 8u) << out;
	for (size_t i = 0; i < numbers.size(); i++)
		EXPECT_EQ(numbers[i].second, std::to_string(7 - i)) << "GPU at " << numbers[i].first;

	// Without the discarded build, the tree order numbers them.
	std::string plain = in_child([] { return build_report(built_sample("dual-socket-8gpu")); });
	auto tree_numbers = gpu_numbers(plain);
	ASSERT_EQ(tree_numbers.size(), 8u) << plain;
	for (size_t i = 0; i < tree_numbers.size(); i++)
		EXPECT_EQ(tree_numbers[i].second, std::to_string(i));
}

} // namespace
