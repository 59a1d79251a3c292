// Trees gathered on real machines (testbed/machines/real): the build finds
// what they hold, or nothing, without an error or a notice.  Their reports
// and forests are held to goldens by test_machine_goldens and
// test_machine_forest; check_real_machines.py holds the goldens to the hand
// derivation and to the publishers' own view of the hardware.
#include <gtest/gtest.h>

#include "machine_support.h"
#include "sample_machines.h"
#include "test_support.h"

using namespace orvex_machines;

namespace {

class RealMachine : public testing::TestWithParam<const char *>
{
};

TEST_P(RealMachine, BuildsWithoutErrorsOrNotices)
{
	std::string machine = GetParam();
	std::string out = in_child([&] {
		orvex_test::ReportCapture cap(2);
		std::string report = build_report(built_sample(machine));
		std::string complaints;
		for (const auto &r : cap.reports())
			if (r.level == 'E' || r.level == 'N')
				complaints += std::string(1, char(r.level)) + " " + r.funcname + ": " + r.message + "\n";
		return complaints.empty() ? report : complaints;
	});
	EXPECT_EQ(out.rfind("{", 0), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(Real, RealMachine, testing::ValuesIn(orvex_samples::kReal),
			 [](const auto &info) { return test_name_of(info.param); });

} // namespace
