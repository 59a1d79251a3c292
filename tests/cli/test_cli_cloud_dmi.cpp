// orvex-extra cloud, info and snapshot on sample machines with DMI data:
// what the DMI data showed and whom the probe asked, and why.
#include <gtest/gtest.h>

#include <filesystem>

#include "metadata_fixture.h"
#include "test_support.h"
#include "tool_runner.h"

using namespace orvex_test;

namespace {

using CliCloudDmi = cloud_test::ProbeTest;

// DMI data naming a server maker and no cloud vendor: cloud fails without asking anyone, info
// shows the DMI fields read and why the probe stayed silent, and the server records no request
// from either run.
TEST_F(CliCloudDmi, OnABareMetalServerNobodyIsAsked)
{
	cloud_test::MetadataServer server("aws");
	ASSERT_TRUE(server.running());
	std::string root = cloud_test::sample_machine("no-gpu");

	ToolResult r = run_tool({"--root", root, "cloud"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "orvex-extra cloud: not a cloud VM: the DMI data name no cloud vendor, "
	                 "so no metadata service was asked\n");
	EXPECT_EQ(r.out, "");

	ToolResult info = run_tool({"--root", root, "info"});
	ASSERT_EQ(info.status, 0) << info.err;
	EXPECT_NE(info.out.find("\ndmi:         sys_vendor 'Dell Inc.', product_name 'PowerEdge R7525', "
	                        "bios_vendor 'Dell Inc.', chassis_asset_tag ''\n"
	                        "probe:       the DMI data name no cloud vendor: no metadata service asked\n"),
	          std::string::npos)
	    << info.out;
	EXPECT_TRUE(server.requests().empty()) << "neither the start-up nor the cloud call may ask";
}

// Each case runs a server of its own persona. The DMI match picks who is asked first, and the rest
// follow in the default order with that vendor removed. In the second case the product_uuid prefix
// points at aws, but only the azure persona answers, so the probe line says aws did not.
TEST_F(CliCloudDmi, OnACloudItsVendorIsAskedFirst)
{
	struct
	{
		const char *machine, *persona, *dmi, *probe;
	} cases[] = {
		{"cloud-vm-gcp", "gcp",
		 "sys_vendor 'Google', product_name 'Google Compute Engine', bios_vendor 'Google', chassis_asset_tag ''",
		 "DMI product_name names gcp: asked gcp first, then aws, azure, oci in turn; gcp answered"},
		{"cloud-vm-aws-xen", "azure",
		 "sys_vendor 'Xen', product_name 'HVM domU', bios_vendor 'Xen', chassis_asset_tag '', "
		 "product_uuid begins with 'ec2'",
		 "DMI product_uuid names aws: asked aws first, then azure, oci, gcp in turn; azure answered after aws did not"},
	};
	for (const auto &c : cases) {
		cloud_test::MetadataServer server(c.persona);
		ASSERT_TRUE(server.running());
		ToolResult r = run_tool({"--root", cloud_test::sample_machine(c.machine), "cloud"});
		ASSERT_EQ(r.status, 0) << r.err;
		// Only the vendor at the head of the signature is checked; the rest depends on the
		// persona.
		EXPECT_EQ(r.out.rfind("cloud-vendor=" + std::string(c.persona) + ",", 0), 0u) << r.out;
		EXPECT_NE(r.out.find(std::string("\ndmi:   ") + c.dmi + "\nprobe: " + c.probe + "\n"), std::string::npos)
		    << r.out;
	}
}

// ORVEX_EXTRA_CLOUD_PROBE overrides the DMI data both ways on the same bare-metal machine: off is
// named as the reason nothing was asked, and always asks every vendor in default order until the
// oci persona answers.
TEST_F(CliCloudDmi, TheModeIsNamedAsTheReason)
{
	std::string root = cloud_test::sample_machine("no-gpu");
	{
		ScopedEnv off("ORVEX_EXTRA_CLOUD_PROBE", "off");
		ToolResult r = run_tool({"--root", root, "cloud"});
		EXPECT_EQ(r.err, "orvex-extra cloud: not a cloud VM: ORVEX_EXTRA_CLOUD_PROBE=off, "
		                 "so no metadata service was asked\n");
	}
	ScopedEnv always("ORVEX_EXTRA_CLOUD_PROBE", "always");
	cloud_test::MetadataServer server("oci");
	ToolResult r = run_tool({"--root", root, "cloud"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\nprobe: ORVEX_EXTRA_CLOUD_PROBE=always: asked aws, azure, oci, gcp in turn; "
	                     "oci answered after aws, azure did not\n"),
	          std::string::npos)
	    << r.out;
}

// Snapshots the same machine without and then with --with-serials: the DMI directory stays a link
// and keeps the vendor and product, while the serial files and product_uuid appear only with the
// flag and then match the source.
TEST(CliSnapshotDmi, SerialNumbersOnlyWhenAskedFor)
{
	std::string root = cloud_test::sample_machine("cloud-vm-aws");
	TempDir dir;
	for (bool with : {false, true}) {
		std::string snap = dir.path() + (with ? "/with" : "/without");
		std::vector<std::string> args = {"--root", root, "snapshot", snap};
		// Goes after "snapshot" and before the target directory, as an option of the subcommand.
		if (with)
			args.insert(args.begin() + 3, "--with-serials");
		ToolResult r = run_tool(args);
		ASSERT_EQ(r.status, 0) << r.err;
		std::string id = snap + "/sys/class/dmi/id/";
		EXPECT_TRUE(std::filesystem::is_symlink(snap + "/sys/class/dmi/id")) << "kept as a link";
		EXPECT_EQ(read_file(id + "sys_vendor"), "Amazon EC2\n");
		EXPECT_EQ(read_file(id + "product_name"), "g5.xlarge\n");
		for (const char *serial : {"product_serial", "board_serial", "chassis_serial", "product_uuid"})
			EXPECT_EQ(std::filesystem::exists(id + serial), with) << serial;
		if (with) {
			EXPECT_EQ(read_file(id + "product_uuid"), read_file(root + "/sys/class/dmi/id/product_uuid"));
		}
	}
}

} // namespace
