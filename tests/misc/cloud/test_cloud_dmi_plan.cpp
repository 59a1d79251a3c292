// What the DMI files are judged to say, and whom the signature call then
// asks: on small DMI trees, without any network.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "misc/cloud_dmi.h"
#include "test_support.h"

using namespace orvex::cloud;
using orvex_test::TempDir;

namespace {

// Each file's content ends in a newline, as sysfs values do; vendor is null when the verdict names
// none.
struct DmiCase
{
	const char *name;
	std::vector<std::pair<const char *, const char *>> files; // below /sys/class/dmi/id
	DmiVerdict verdict;
	const char *vendor;
	std::vector<std::string> plan; // in auto mode
};

// The order used when the DMI data cannot choose, and the order always used in Always mode.
const std::vector<std::string> kFixedOrder = {"aws", "azure", "oci", "gcp"};

// In auto mode a named vendor comes first and the rest follow in the fixed order, so oci gives
// oci, aws, azure, gcp; NoVendor gives an empty plan, while Inconclusive and Unreadable give the
// fixed order.
const DmiCase kCases[] = {
	{"aws", {{"sys_vendor", "Amazon EC2\n"}, {"product_name", "g5.xlarge\n"}}, DmiVerdict::Vendor, "aws",
	 {"aws", "azure", "oci", "gcp"}},
	{"aws_xen_uuid", {{"sys_vendor", "Xen\n"}, {"product_name", "HVM domU\n"}, {"product_uuid", "EC2E1916-9099-7CAF-FD21-012345ABCDEF\n"}},
	 DmiVerdict::Vendor, "aws", {"aws", "azure", "oci", "gcp"}},
	{"aws_xen_serial", {{"sys_vendor", "Xen\n"}, {"product_serial", "ec2e1916-9099-7caf-fd21-012345abcdef\n"}},
	 DmiVerdict::Vendor, "aws", {"aws", "azure", "oci", "gcp"}},
	{"azure", {{"sys_vendor", "Microsoft Corporation\n"}, {"chassis_asset_tag", "7783-7084-3265-9085-8269-3286-77\n"}},
	 DmiVerdict::Vendor, "azure", {"azure", "aws", "oci", "gcp"}},
	{"oci", {{"sys_vendor", "QEMU\n"}, {"chassis_asset_tag", "OracleCloud.com\n"}}, DmiVerdict::Vendor, "oci",
	 {"oci", "aws", "azure", "gcp"}},
	{"gcp_product", {{"product_name", "Google Compute Engine\n"}}, DmiVerdict::Vendor, "gcp",
	 {"gcp", "aws", "azure", "oci"}},
	{"gcp_bios_only", {{"sys_vendor", "\n"}, {"bios_vendor", "Google  \n"}}, DmiVerdict::Vendor, "gcp",
	 {"gcp", "aws", "azure", "oci"}},
	// Bare metal and look-alikes: nobody is asked.
	{"bare_metal", {{"sys_vendor", "Supermicro\n"}, {"product_name", "SYS-420GP-TNR\n"}, {"product_uuid", "00000000-0000-0000-0000-ac1f6b000001\n"}},
	 DmiVerdict::NoVendor, nullptr, {}},
	{"hyperv_on_premises", {{"sys_vendor", "Microsoft Corporation\n"}, {"product_name", "Virtual Machine\n"}, {"chassis_asset_tag", "0489-4839-2233-8844-9381-2301-52\n"}},
	 DmiVerdict::NoVendor, nullptr, {}},
	{"names_are_case_sensitive", {{"sys_vendor", "google\n"}, {"chassis_asset_tag", "oraclecloud.com\n"}},
	 DmiVerdict::NoVendor, nullptr, {}},
	{"xen_not_ec2", {{"sys_vendor", "Xen\n"}, {"product_uuid", "5b3c4d2e-0000-4000-8000-000000000001\n"}},
	 DmiVerdict::NoVendor, nullptr, {}},
	// A Xen guest whose identifiers we cannot read may be an older EC2 instance.
	{"xen_identifiers_hidden", {{"sys_vendor", "Xen\n"}, {"product_name", "HVM domU\n"}}, DmiVerdict::Inconclusive,
	 nullptr, kFixedOrder},
	// No DMI data at all, or none of the fields that tell: the fixed order.
	{"no_dmi", {}, DmiVerdict::Unreadable, nullptr, kFixedOrder},
	{"only_identifiers", {{"product_uuid", "ec2e1916-9099-7caf-fd21-012345abcdef\n"}}, DmiVerdict::Unreadable, nullptr,
	 kFixedOrder},
};

void PrintTo(const DmiCase &c, std::ostream *os) { *os << c.name; }

class DmiPlan : public ::testing::TestWithParam<DmiCase>
{
};

// probe_plan fills the first n entries of an array sized kVendorCount and returns n; the vector
// keeps just those.
std::vector<std::string> plan(ProbeMode mode, const DmiFinding &dmi)
{
	const char *order[kVendorCount];
	size_t n = probe_plan(mode, dmi, order);
	return std::vector<std::string>(order, order + n);
}

TEST_P(DmiPlan, VerdictAndOrder)
{
	const DmiCase &c = GetParam();
	TempDir root;
	// The directory is made only when there are files, so no_dmi has no DMI directory at all.
	if (!c.files.empty())
		std::filesystem::create_directories(root.path() + "/sys/class/dmi/id");
	for (const auto &[name, content] : c.files)
		root.write_file(std::string("sys/class/dmi/id/") + name, content);

	DmiFinding dmi;
	// read_dmi looks for the DMI files below the given root, not below /.
	read_dmi(root.path().c_str(), &dmi);
	EXPECT_EQ(dmi.verdict, c.verdict);
	EXPECT_STREQ(dmi.vendor, c.vendor);
	EXPECT_EQ(plan(ProbeMode::Auto, dmi), c.plan);
	// Always mode ignores the verdict, and Off plans nothing, whatever the tree.
	EXPECT_EQ(plan(ProbeMode::Always, dmi), kFixedOrder);
	EXPECT_TRUE(plan(ProbeMode::Off, dmi).empty());
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Trees, DmiPlan, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DmiFiles, ValuesAreTheFirstLineTrimmedAndBounded)
{
	TempDir root;
	std::filesystem::create_directories(root.path() + "/sys/class/dmi/id");
	// Only the first line counts, with surrounding spaces and tabs trimmed off.
	root.write_file("sys/class/dmi/id/sys_vendor", "  Dell Inc. \t\nsecond line\n");
	// 4000 bytes are cut to kDmiValueSize - 1 characters, which leaves room for the terminating
	// NUL.
	root.write_file("sys/class/dmi/id/product_name", std::string(4000, 'x'));
	DmiFinding dmi;
	read_dmi(root.path().c_str(), &dmi);
	EXPECT_STREQ(dmi.fields[kDmiSysVendor].value, "Dell Inc.");
	EXPECT_EQ(std::string(dmi.fields[kDmiProductName].value), std::string(kDmiValueSize - 1, 'x'));
	// A missing file leaves read false and the value empty.
	EXPECT_FALSE(dmi.fields[kDmiBiosVendor].read);
	EXPECT_STREQ(dmi.fields[kDmiBiosVendor].value, "");
	// A readable sys_vendor that names no cloud is enough for NoVendor.
	EXPECT_EQ(dmi.verdict, DmiVerdict::NoVendor);
}

TEST(DmiFiles, OnlyRegularFilesAreRead)
{
	// A FIFO would block a reader that opened it for good; a directory is no value.
	TempDir root;
	std::string id = root.path() + "/sys/class/dmi/id";
	// A directory named product_name must be skipped, not read.
	std::filesystem::create_directories(id + "/product_name");
	// Opening a FIFO for reading would block until a writer appears, so it must be skipped.
	ASSERT_EQ(mkfifo((id + "/sys_vendor").c_str(), 0600), 0);
	DmiFinding dmi;
	read_dmi(root.path().c_str(), &dmi);
	EXPECT_FALSE(dmi.fields[kDmiSysVendor].read);
	EXPECT_FALSE(dmi.fields[kDmiProductName].read);
	// With neither file read, the verdict is Unreadable.
	EXPECT_EQ(dmi.verdict, DmiVerdict::Unreadable);
}

TEST(ProbeMode, ValuesOfTheVariable)
{
	// Unset, empty and "auto" all mean Auto.
	const std::pair<const char *, ProbeMode> valid[] = {
		{nullptr, ProbeMode::Auto}, {"", ProbeMode::Auto}, {"auto", ProbeMode::Auto},
		{"always", ProbeMode::Always}, {"off", ProbeMode::Off},
	};
	for (const auto &[value, expected] : valid)
	{
		// Starting from Off shows that the parse wrote the mode.
		ProbeMode mode = ProbeMode::Off;
		EXPECT_TRUE(parse_probe_mode(value, &mode)) << (value ? value : "(unset)");
		EXPECT_EQ(mode, expected) << (value ? value : "(unset)");
	}
	// Matching is exact and case-sensitive; even a trailing space is rejected.
	for (const char *value : {"Off", "on", "1", "always "})
	{
		ProbeMode mode = ProbeMode::Off;
		EXPECT_FALSE(parse_probe_mode(value, &mode)) << value;
		// A rejected value still sets the mode to Auto.
		EXPECT_EQ(mode, ProbeMode::Auto) << value;
	}
}

} // namespace
