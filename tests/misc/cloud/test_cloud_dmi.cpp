// The signature call on sample machines: the DMI data decide whom it asks.
// On a machine they show to be no cloud VM nothing leaves the process, not
// even a connection attempt; on a cloud only its own vendor is asked.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata_fixture.h"

using cloud_test::MetadataServer;
using cloud_test::NetCounters;
using orvex_test::ReportCapture;
using orvex_test::ScopedEnv;
using orvex_test::TempDir;

namespace {

// Tests expect the text "(null)" where the call yields no signature.
std::string signature()
{
	return orvex_test::take_text(orvex_extra_get_cloud_vm_signature());
}

// The Azure requests carry this query, so the logged targets include it.
const char kAzureQuery[] = "?api-version=2017-08-01&format=text";

// The signature each server persona should produce: vendor, type, image and instance joined as
// key=value pairs.
const std::map<std::string, std::string> kSignatures = {
	{"aws", "cloud-vendor=aws,vm_type=g5.xlarge,vm_image=ami-0123456789abcdef0,vm_instance=i-0123456789abcdef0"},
	{"azure", "cloud-vendor=azure,vm_type=Standard_NC24ads_A100_v4,vm_image=22_04-lts-gen2,"
	          "vm_instance=02aab8a4-74ef-476e-8182-f6d2ba4166a6"},
	{"oci", "cloud-vendor=oci,vm_type=VM.GPU.A10.1,vm_image=ocid1.image.oc1.iad.aaaaaaaastandin,"
	        "vm_instance=ocid1.instance.oc1.iad.anuwcljtstandin"},
	{"gcp", "cloud-vendor=gcp,vm_type=a2-highgpu-1g,vm_image=debian-12-bookworm-v20250311,"
	        "vm_instance=4520031799277581759"},
};

// The requests of one vendor's query when its service answers all of them.
const std::map<std::string, std::vector<std::string>> kAnswered = {
	{"aws", {"PUT /latest/api/token", "GET /latest/meta-data/instance-type", "GET /latest/meta-data/ami-id",
	         "GET /latest/meta-data/instance-id"}},
	{"azure", {std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery,
	           std::string("GET /metadata/instance/compute/sku") + kAzureQuery,
	           std::string("GET /metadata/instance/compute/vmId") + kAzureQuery}},
	{"oci", {"GET /opc/v2/instance/shape", "GET /opc/v2/instance/image", "GET /opc/v2/instance/id"}},
	{"gcp", {"GET /computeMetadata/v1/instance/machine-type", "GET /computeMetadata/v1/instance/image",
	         "GET /computeMetadata/v1/instance/id"}},
};

// And when another vendor's service refuses its first item.
const std::map<std::string, std::vector<std::string>> kRefused = {
	{"aws", {"PUT /latest/api/token", "GET /latest/meta-data/instance-type"}},
	{"azure", {std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery}},
	{"oci", {"GET /opc/v2/instance/shape"}},
	{"gcp", {"GET /computeMetadata/v1/instance/machine-type"}},
};

// Builds the expected log when several vendors are asked in turn, one block per vendor in the
// order given.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
	std::vector<std::string> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A platform root on a sample machine, for the test's scope.
class DmiProbe : public cloud_test::ProbeTest
{
protected:
	// A missing sample machine fails the test with a hint about how to build it.
	void on_machine(const std::string &root)
	{
		struct stat st;
		if (stat(root.c_str(), &st) != 0)
			FAIL() << "no sample machine " << root << " (build the sample_machines target)";
		// emplace destroys the earlier ScopedEnv before making the new one, so a test may switch
		// machines several times; root_ is destroyed before ProbeTest's own no-DMI setting.
		root_.emplace("ORVEX_EXTRA_FSROOT", root.c_str());
	}
	std::optional<ScopedEnv> root_;
};

// machine is the sample tree, persona is the vendor the server answers as, and requests is the log
// expected from it, in order.
struct CloudCase
{
	const char *machine;
	const char *persona;
	std::vector<std::string> requests;
};

// gtest prints a failing case with this instead of raw bytes.
void PrintTo(const CloudCase &c, std::ostream *os) { *os << c.machine << " answered as " << c.persona; }

class DmiCloud : public DmiProbe, public ::testing::WithParamInterface<CloudCase>
{
};

TEST_P(DmiCloud, TheVendorTheDmiDataNameIsAskedFirst)
{
	const CloudCase &c = GetParam();
	on_machine(cloud_test::sample_machine(c.machine));
	// The server starts after SetUp has entered the probe namespace, so it listens where the probe
	// connects.
	MetadataServer server(c.persona);
	ASSERT_TRUE(server.running());
	// A probe that succeeds must report nothing at this level, as checked below.
	ReportCapture capture(0);

	EXPECT_EQ(signature(), kSignatures.at(c.persona));
	EXPECT_EQ(server.request_lines(), c.requests);
	EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	// The call must not leave an error behind.
	EXPECT_EQ(orvex_test::take_error().errcode, 0);
}

INSTANTIATE_TEST_SUITE_P(
	Machines, DmiCloud,
	::testing::Values(
		// Each cloud's VM: its own vendor alone is asked.
		CloudCase{"cloud-vm-aws", "aws", kAnswered.at("aws")},
		CloudCase{"cloud-vm-aws-xen", "aws", kAnswered.at("aws")},
		CloudCase{"cloud-vm-azure", "azure", kAnswered.at("azure")},
		CloudCase{"cloud-vm-oci", "oci", kAnswered.at("oci")},
		CloudCase{"cloud-vm-gcp", "gcp", kAnswered.at("gcp")},
		// The named vendor does not answer: the others follow in the usual order.
		CloudCase{"cloud-vm-gcp", "oci",
		          concat({kRefused.at("gcp"), kRefused.at("aws"), kRefused.at("azure"), kAnswered.at("oci")})},
		// No DMI data: the four in the usual order, as always.
		CloudCase{"cloud-vm", "gcp",
		          concat({kRefused.at("aws"), kRefused.at("azure"), kRefused.at("oci"), kAnswered.at("gcp")})}),
	[](const auto &info) {
		// gtest names allow only letters, digits and underscores, so "cloud-vm-gcp" with "oci"
		// becomes "cloud_vm_gcp_oci"; the persona keeps the two gcp-machine cases apart.
		std::string name = std::string(info.param.machine) + "_" + info.param.persona;
		for (char &ch : name)
			if (ch == '-')
				ch = '_';
		return name;
	});

TEST_F(DmiProbe, OnACloudOneConnectionIsMade)
{
	on_machine(cloud_test::sample_machine("cloud-vm-gcp"));
	MetadataServer server("gcp");
	// Read after the server starts; its listening is not an active open, so only the probe's own
	// connects are counted.
	NetCounters before = cloud_test::net_counters();
	ASSERT_GE(before.tcp_active_opens, 0) << "no /proc/net/snmp";
	EXPECT_EQ(signature(), kSignatures.at("gcp"));
	// The three gcp requests in kAnswered travel over a single TCP connection.
	EXPECT_EQ(cloud_test::net_counters().tcp_active_opens - before.tcp_active_opens, 1);
}

// Machines the DMI data show to be no cloud VM.  The stand-in would answer
// as AWS, so any request would show up as a signature and in its log.
TEST_F(DmiProbe, OffTheCloudNothingLeavesTheProcess)
{
	// Made once, outside the loop, and filled only when the hyperv case comes up.
	TempDir hyperv;
	std::string root;
	for (const char *machine : {"dual-socket-8gpu", "no-gpu", "hyperv"})
	{
		SCOPED_TRACE(machine);
		if (std::string(machine) == "hyperv")
		{
			// An on-premises Hyper-V guest: Microsoft's names, not Azure's tag.
			std::string id = hyperv.path() + "/sys/class/dmi/id";
			// The DMI directory is created before its files are written.
			std::filesystem::create_directories(id);
			hyperv.write_file("sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n");
			hyperv.write_file("sys/class/dmi/id/product_name", "Virtual Machine\n");
			hyperv.write_file("sys/class/dmi/id/chassis_asset_tag", "0489-4839-2233-8844-9381-2301-52\n");
			on_machine(hyperv.path());
		}
		else
		{
			on_machine(cloud_test::sample_machine(machine));
		}
		// An aws server would answer anything, so any request would show up as a signature and in
		// the log.
		MetadataServer server("aws");
		ReportCapture capture(0);
		// The error set here must still be there afterwards (errcode 42), which shows the call
		// neither clears nor replaces it.
		__orvex_extra_set_error(42, "earlier", 7, "earlier_func", "an earlier error");
		NetCounters before = cloud_test::net_counters();
		ASSERT_GE(before.tcp_active_opens, 0) << "no /proc/net/snmp";

		EXPECT_EQ(signature(), "(null)");

		NetCounters after = cloud_test::net_counters();
		// Both counters must stay unchanged: not even a connection attempt or a packet leaves the
		// namespace.
		EXPECT_EQ(after.tcp_active_opens, before.tcp_active_opens) << "a connection was attempted";
		EXPECT_EQ(after.ip_out_requests, before.ip_out_requests) << "a packet was sent";
		EXPECT_TRUE(server.requests().empty());
		EXPECT_TRUE(capture.reports().empty()) << capture.dump();
		EXPECT_EQ(orvex_test::take_error().errcode, 42);
	}
}

TEST_F(DmiProbe, OffTheCloudVerbosityOneSaysWhy)
{
	on_machine(cloud_test::sample_machine("no-gpu"));
	// At verbosity 1 there is exactly one informational report, naming the DMI values that ruled a
	// cloud out.
	ReportCapture capture(1);
	EXPECT_EQ(signature(), "(null)");
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	EXPECT_EQ(capture.reports()[0].level, 'I');
	EXPECT_EQ(capture.reports()[0].message, "cloud VM probe skipped: the DMI data name no cloud vendor "
	                                        "(sys_vendor 'Dell Inc.', product_name 'PowerEdge R7525')");
}

TEST_F(DmiProbe, DebugReportsSayWhichFileNamedTheVendorButNoIdentifier)
{
	// Each expected message names the DMI file that chose the vendor; for aws_xen it quotes only
	// the "ec2" prefix of the UUID, not the whole value.
	const std::pair<const char *, const char *> cases[] = {
		{"cloud-vm-gcp", "cloud VM probe asks gcp first: DMI product_name is 'Google Compute Engine'"},
		{"cloud-vm-aws-xen", "cloud VM probe asks aws first: DMI product_uuid begins with 'ec2'"},
	};
	for (const auto &[machine, message] : cases)
	{
		// Each pass replaces the previous platform root.
		on_machine(cloud_test::sample_machine(machine));
		ReportCapture capture(2);
		signature();
		EXPECT_TRUE(capture.contains('D', message)) << capture.dump();
	}
}

TEST_F(DmiProbe, AlwaysAsksTheFourInTheUsualOrderWhateverTheDmiData)
{
	on_machine(cloud_test::sample_machine("cloud-vm-gcp"));
	// "always" ignores the DMI data: the fixed order runs from aws, so a gcp server sees the other
	// three refused first.
	ScopedEnv always("ORVEX_EXTRA_CLOUD_PROBE", "always");
	{
		// The block ends this server before the next one starts on the same address.
		MetadataServer server("gcp");
		EXPECT_EQ(signature(), kSignatures.at("gcp"));
		EXPECT_EQ(server.request_lines(),
		          concat({kRefused.at("aws"), kRefused.at("azure"), kRefused.at("oci"), kAnswered.at("gcp")}));
	}
	on_machine(cloud_test::sample_machine("no-gpu"));
	// no-gpu names no vendor, yet "always" still probes; aws comes first and answers.
	MetadataServer aws("aws");
	EXPECT_EQ(signature(), kSignatures.at("aws"));
}

TEST_F(DmiProbe, OffAsksNobodyWhateverTheDmiData)
{
	on_machine(cloud_test::sample_machine("cloud-vm-aws"));
	ScopedEnv off("ORVEX_EXTRA_CLOUD_PROBE", "off");
	MetadataServer server("aws");
	EXPECT_EQ(signature(), "(null)");
	EXPECT_TRUE(server.requests().empty());
}

TEST_F(DmiProbe, AnUnknownModeIsNoticedAndAutoApplies)
{
	on_machine(cloud_test::sample_machine("no-gpu"));
	// Mode names are case-sensitive, so "Always" falls back to auto, and auto on no-gpu asks
	// nobody.
	ScopedEnv odd("ORVEX_EXTRA_CLOUD_PROBE", "Always");
	MetadataServer server("aws");
	ReportCapture capture(0);
	EXPECT_EQ(signature(), "(null)");
	EXPECT_TRUE(server.requests().empty());
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	// The notice comes even at verbosity 0.
	EXPECT_EQ(capture.reports()[0].level, 'N');
	EXPECT_EQ(capture.reports()[0].message,
	          "ignoring ORVEX_EXTRA_CLOUD_PROBE='Always': not auto, always or off, using auto");
}

// The VM-info call asks the vendor it is given: the caller chose it, and the
// DMI data have no say.
TEST_F(DmiProbe, TheVmInfoCallAsksTheNamedVendorWhateverTheDmiData)
{
	// This machine names no cloud, yet the named vendor is still asked.
	on_machine(cloud_test::sample_machine("dual-socket-8gpu"));
	MetadataServer server("oci");
	char *type, *image, *instance;
	// On success the call returns 0 and hands back three strings that the caller frees.
	ASSERT_EQ(orvex_extra_get_cloud_vm_info("oci", &type, &image, &instance), 0);
	EXPECT_STREQ(type, "VM.GPU.A10.1");
	free(type);
	free(image);
	free(instance);
	EXPECT_EQ(server.request_lines(), kAnswered.at("oci"));
}

} // namespace
