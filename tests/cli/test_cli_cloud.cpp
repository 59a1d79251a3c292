// orvex-extra cloud and cufile, and the library's reports at -v: against
// the stand-in metadata service and the stand-in cuFile.
#include <gtest/gtest.h>

#include "metadata_fixture.h"
#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

using CliCloud = cloud_test::ProbeTest;

// The fixture's root has no DMI data, so every vendor is asked in the default order and the aws
// persona answers first; info must repeat the signature and the probe line, and its build line
// must end with the signature after a comma.
TEST_F(CliCloud, SignatureOfTheVmAndInfoShowIt)
{
	cloud_test::MetadataServer server("aws");
	ASSERT_TRUE(server.running());
	// Vendor, VM type, image and instance as the aws persona reports them, comma-joined in that
	// order.
	const std::string signature = "cloud-vendor=aws,vm_type=g5.xlarge,vm_image=ami-0123456789abcdef0,"
	                              "vm_instance=i-0123456789abcdef0";
	// The fixture's root has no DMI data: the four in the usual order.
	const std::string why = "dmi:   none readable (no /sys/class/dmi/id)\n"
	                        "probe: no DMI data to go by: asked aws, azure, oci, gcp in turn; aws answered\n";
	// cloud prints the signature, then the dmi and probe lines with their labels padded to one
	// width.
	ToolResult r = run_tool({"cloud"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, signature + "\n" + why);
	ToolResult info = run_tool({"info"});
	ASSERT_EQ(info.status, 0) << info.err;
	EXPECT_NE(info.out.find("cloud:       " + signature + "\n"), std::string::npos) << info.out;
	EXPECT_NE(info.out.find("probe:       no DMI data to go by: asked aws, azure, oci, gcp in turn; aws answered\n"),
	          std::string::npos) << info.out;
	EXPECT_NE(info.out.find("," + signature + "\n"), std::string::npos) << "the build line ends with it";
}

// With a vendor named, its values come one per line with the labels padded to one column, and no
// dmi or probe lines follow.
TEST_F(CliCloud, OneVendorsValues)
{
	cloud_test::MetadataServer server("gcp");
	ASSERT_TRUE(server.running());
	ToolResult r = run_tool({"cloud", "gcp"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "vendor:      gcp\nvm_type:     a2-highgpu-1g\n"
	                 "vm_image:    debian-12-bookworm-v20250311\nvm_instance: 4520031799277581759\n");
}

// Asking a vendor other than the server's persona fails with status 1 and a single stderr line;
// only its prefix is matched, so any status code may follow.
TEST_F(CliCloud, VendorThatDoesNotAnswerIsOneLine)
{
	cloud_test::MetadataServer server("aws");
	ASSERT_TRUE(server.running());
	ToolResult r = run_tool({"cloud", "oci"});
	EXPECT_EQ(r.status, 1);
	auto lines = r.err_lines();
	ASSERT_EQ(lines.size(), 1u) << r.err;
	EXPECT_EQ(lines[0].rfind("orvex-extra cloud: OCI metadata 'shape' STATUS CODE = ", 0), 0u) << lines[0];
	EXPECT_EQ(r.out, "");
}

// The same fixture with with_address() returning false; NotACloudVm expects no vendor to answer
// under it.
class CliNoCloud : public cloud_test::ProbeTest
{
	bool with_address() const override { return false; }
};

// All four vendors are asked and none answers: one stderr line naming the order asked, nothing on
// stdout, status 1.
TEST_F(CliNoCloud, NotACloudVm)
{
	ToolResult r = run_tool({"cloud"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "orvex-extra cloud: no cloud metadata service answered (no DMI data to go by; "
	                 "asked aws, azure, oci, gcp in turn): not a cloud VM\n");
	EXPECT_EQ(r.out, "");
}

using CliCufile = LibraryToolTest;

TEST_F(CliCufile, PropertiesAsTheLibraryWritesThem)
{
	ToolResult r = run_tool({"cufile", "props"});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("{ \"nvfs\" : { \"major_version\" : 2, \"minor_version\" : 17, ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("\"driver_status_flags\" : [ \"NVME\" ],"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.back(), '\n');
	EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line when not on a terminal";
}

// Each set reprints the properties with the change applied: a size shows its new value, and
// poll_mode=1 adds USE_POLL_MODE to the control flags.
TEST_F(CliCufile, SetShowsTheChangedProperties)
{
	ToolResult r = run_tool({"cufile", "set", "max_direct_io_size=1024"});
	SKIP_IF_PART_MISSING(r);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"max_direct_io_size\" : 1024,"), std::string::npos) << r.out;
	ToolResult poll = run_tool({"cufile", "set", "poll_mode=1"});
	ASSERT_EQ(poll.status, 0) << poll.err;
	EXPECT_NE(poll.out.find("\"driver_control_flags\" : [ \"USE_POLL_MODE\" ]"), std::string::npos) << poll.out;
}

// Trailing junk after a number and a wrongly cased name are both refused with status 1, one stderr
// line and empty stdout; property names are matched case included.
TEST_F(CliCufile, RefusedSettingIsOneLine)
{
	const std::pair<const char *, const char *> cases[] = {
		{"poll_mode=12abc", "orvex-extra cufile: invalid argument '12abc' for poll_mode"},
		{"Poll_Mode=1", "orvex-extra cufile: unknown property name 'Poll_Mode'"},
	};
	for (const auto &[setting, line] : cases) {
		ToolResult r = run_tool({"cufile", "set", setting});
		SKIP_IF_PART_MISSING(r);
		EXPECT_EQ(r.status, 1) << setting;
		EXPECT_EQ(r.err, std::string(line) + "\n");
		EXPECT_EQ(r.out, "");
	}
}

// An 8192-byte file read three ways: plainly with nothing on stderr, at -v with info reports but
// no debug ones, and at -vv with a debug line naming the file.
TEST_F(CliCufile, VerbosityShowsTheLibrarysReports)
{
	TempDir dir;
	std::string file = dir.write_file("data", std::string(8192, 'q'));
	ToolResult quiet = run_tool({"read", file});
	SKIP_IF_PART_MISSING(quiet);
	ASSERT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_EQ(quiet.err, "");
	ToolResult info = run_tool({"-v", "read", file});
	ASSERT_EQ(info.status, 0) << info.err;
	EXPECT_NE(info.err.find("orvex-extra read: [info] cufile: device memory "), std::string::npos) << info.err;
	EXPECT_EQ(info.err.find("[debug]"), std::string::npos) << info.err;
	// -vv placed after the subcommand checks that the verbosity option is accepted there as well.
	ToolResult debug = run_tool({"read", "-vv", file});
	ASSERT_EQ(debug.status, 0) << debug.err;
	EXPECT_NE(debug.err.find("orvex-extra read: [debug] cufile: READ from '" + file + "'"), std::string::npos)
	    << debug.err;
}

} // namespace
