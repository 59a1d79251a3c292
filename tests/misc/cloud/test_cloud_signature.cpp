// orvex_extra_get_cloud_vm_signature: the probe order, the signature line,
// its quiet failures, and its bounds on a network that never answers.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata_fixture.h"

using cloud_test::MetadataServer;
using orvex_test::ReportCapture;
using orvex_test::ScopedEnv;

namespace {

// Turns the signature call's result into a std::string through take_text; where no vendor answers
// the call returns a null pointer, which the tests below see as "(null)".
std::string signature()
{
	return orvex_test::take_text(orvex_extra_get_cloud_vm_signature());
}

// Measures elapsed time on the monotonic clock, so changes to the wall clock during a probe cannot
// shorten or stretch the time bounds checked below.
double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every Azure item request carries this exact query string, so the expected request lines must
// append it byte for byte.
const char kAzureQuery[] = "?api-version=2017-08-01&format=text";

// What each persona is asked: the vendors before it fail at their first
// refused request, the vendor itself answers, the later ones are not asked.
struct ProbeCase
{
	// Passed to MetadataServer to choose which vendor answers, and used as the test name suffix.
	const char *persona;
	// Full expected line, "cloud-vendor=<vendor>,vm_type=...,vm_image=...,vm_instance=...", in
	// that order.
	std::string signature;
	// Every request line the server must log, in order, across all vendors probed before and
	// including this persona.
	std::vector<std::string> requests;
};

// The cases encode the probe order aws, azure, oci, gcp: each persona repeats the failing first
// requests of the vendors before it. AWS is only given up at instance-type, after its token PUT,
// so it costs two lines. For gcp that gives seven lines: two AWS, one Azure, one OCI, then its own
// three.
const std::vector<ProbeCase> &probe_cases()
{
	// Static array so the three later personas share the same two AWS lines.
	static const std::string aws_failing[] = {"PUT /latest/api/token", "GET /latest/meta-data/instance-type"};
	static const std::vector<ProbeCase> cases = {
		{"aws",
		 "cloud-vendor=aws,vm_type=g5.xlarge,vm_image=ami-0123456789abcdef0,vm_instance=i-0123456789abcdef0",
		 {"PUT /latest/api/token", "GET /latest/meta-data/instance-type", "GET /latest/meta-data/ami-id",
		  "GET /latest/meta-data/instance-id"}},
		{"azure",
		 "cloud-vendor=azure,vm_type=Standard_NC24ads_A100_v4,vm_image=22_04-lts-gen2,"
		 "vm_instance=02aab8a4-74ef-476e-8182-f6d2ba4166a6",
		 {aws_failing[0], aws_failing[1], std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery,
		  std::string("GET /metadata/instance/compute/sku") + kAzureQuery,
		  std::string("GET /metadata/instance/compute/vmId") + kAzureQuery}},
		{"oci",
		 "cloud-vendor=oci,vm_type=VM.GPU.A10.1,vm_image=ocid1.image.oc1.iad.aaaaaaaastandin,"
		 "vm_instance=ocid1.instance.oc1.iad.anuwcljtstandin",
		 {aws_failing[0], aws_failing[1], std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery,
		  "GET /opc/v2/instance/shape", "GET /opc/v2/instance/image", "GET /opc/v2/instance/id"}},
		{"gcp",
		 "cloud-vendor=gcp,vm_type=a2-highgpu-1g,vm_image=debian-12-bookworm-v20250311,"
		 "vm_instance=4520031799277581759",
		 {aws_failing[0], aws_failing[1], std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery,
		  "GET /opc/v2/instance/shape", "GET /computeMetadata/v1/instance/machine-type",
		  "GET /computeMetadata/v1/instance/image", "GET /computeMetadata/v1/instance/id"}},
	};
	return cases;
}

// Makes gtest print a failing parameter as its persona name instead of raw bytes.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.persona; }

class SignatureTest : public cloud_test::ProbeTest,
                      public ::testing::WithParamInterface<ProbeCase>
{
};

TEST_P(SignatureTest, FirstVendorThatAnswersIsTheSignature)
{
	const ProbeCase &c = GetParam();
	MetadataServer server(c.persona);
	// At verbosity 0 nothing is expected to reach the capture: the failed probes of earlier
	// vendors must stay silent.
	ReportCapture capture(0);

	EXPECT_EQ(signature(), c.signature);
	EXPECT_EQ(server.request_lines(), c.requests);
	EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	EXPECT_EQ(orvex_test::take_error().errcode, 0) << "failed probes leave the error record alone";
}

// The name generator yields test names such as Personas/SignatureTest.gcp.
INSTANTIATE_TEST_SUITE_P(Personas, SignatureTest, ::testing::ValuesIn(probe_cases()),
                         [](const auto &info) { return std::string(info.param.persona); });

using CloudSignature = cloud_test::ProbeTest;

TEST_F(CloudSignature, ValuesStandUnchanged)
{
	// Replaces the three Azure answers with bodies holding commas, equals signs, a newline and
	// nothing at all.
	MetadataServer server("azure", {"--fault", "/metadata/instance/compute/vmSize=body:a,b=c",
	                                "--fault", "/metadata/instance/compute/sku=body:x=y,z\\n",
	                                "--fault", "/metadata/instance/compute/vmId=empty"});
	// Values are joined without escaping: "a,b=c" stays whole, the newline stays inside the line
	// and the empty vmId leaves a bare trailing "vm_instance=", so the line cannot be split
	// reliably on commas.
	EXPECT_EQ(signature(), "cloud-vendor=azure,vm_type=a,b=c,vm_image=x=y,z\n,vm_instance=");
}

TEST_F(CloudSignature, ProbesWithoutServiceAreQuietAtVerbosityZero)
{
	// Plants a pending error with code 42 before the call, so the test can show that failed probes
	// neither clear nor replace it.
	__orvex_extra_set_error(42, "earlier", 7, "earlier_func", "an earlier error");
	ReportCapture capture(0);

	// No MetadataServer is running, so each vendor's first connection fails and no vendor is
	// found.
	EXPECT_EQ(signature(), "(null)");

	EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	orvex_test::PendingError e = orvex_test::take_error();
	EXPECT_EQ(e.errcode, 42);
	EXPECT_EQ(e.message, "an earlier error");
}

TEST_F(CloudSignature, ProbesWithoutServiceLeaveOneInfoReportEachAtVerbosityOne)
{
	__orvex_extra_set_error(42, "earlier", 7, "earlier_func", "an earlier error");
	ReportCapture capture(1);

	EXPECT_EQ(signature(), "(null)");

	// One report per vendor in probe order, each naming that vendor's first URL; AWS stops at its
	// token PUT here because the connection itself fails, unlike the persona cases where the PUT
	// gets an answer.
	const char *expected[][2] = {
		{"cloud_aws_get_vm_info", "/latest/api/token"},
		{"cloud_azure_get_vm_info", "/metadata/instance/compute/vmSize?api-version=2017-08-01&format=text"},
		{"cloud_oci_get_vm_info", "/opc/v2/instance/shape"},
		{"cloud_gcp_get_vm_info", "/computeMetadata/v1/instance/machine-type"},
	};
	// Exactly four, all at info level: no failure is raised to an error report.
	ASSERT_EQ(capture.reports().size(), 4u) << capture.dump();
	for (size_t i = 0; i < 4; i++)
	{
		const auto &r = capture.reports()[i];
		EXPECT_EQ(r.level, 'I');
		EXPECT_EQ(r.funcname, expected[i][0]);
		EXPECT_EQ(r.message, "failed on curl_easy_perform('" + cloud_test::metadata_url(expected[i][1]) +
		                         "'): Couldn't connect to server");
	}
	EXPECT_EQ(orvex_test::take_error().errcode, 42);
}

TEST_F(CloudSignature, SwitchedOffMakesNoRequest)
{
	MetadataServer server("aws");
	// With the switch set to "off" the call returns before probing, even though an AWS server is
	// ready to answer.
	ScopedEnv off("ORVEX_EXTRA_CLOUD_PROBE", "off");
	EXPECT_EQ(signature(), "(null)");
	EXPECT_TRUE(server.requests().empty());
}

TEST_F(CloudSignature, AnAwsServiceThatIgnoresExpectContinueIsStillIdentified)
{
	// --no-continue makes the server ignore an Expect: 100-continue on the token PUT; the AWS
	// signature must still come out exactly as in the aws persona case.
	MetadataServer server("aws", {"--no-continue"});
	EXPECT_EQ(signature(), probe_cases()[0].signature);
}

TEST_F(CloudSignature, ServicesThatNeverAnswerAreGivenUpWithinTheBound)
{
	// "backlog": connection attempts are silently dropped; "hang": the
	// connection is accepted and nothing ever comes back.
	for (const char *mode : {"backlog", "hang"})
	{
		MetadataServer server("none", {"--mode", mode});
		ReportCapture capture(1);
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(signature(), "(null)") << mode;
		double elapsed = seconds_since(start);
		// All four vendors together must be given up within 5 seconds, about 1.25 s each on
		// average, in both modes.
		EXPECT_LT(elapsed, 5.0) << mode;
		ASSERT_EQ(capture.reports().size(), 4u) << capture.dump();
		for (const auto &r : capture.reports())
			EXPECT_NE(r.message.find("): Timeout was reached"), std::string::npos) << r.message;
	}
}

TEST_F(CloudSignature, TimeoutsFollowTheEnvironment)
{
	MetadataServer server("none", {"--mode", "hang"});
	// Sets a 1200 ms transfer bound; against a hanging server a single query must then last at
	// least 1.1 s, which shows the environment value replaced the default.
	ScopedEnv timeout("ORVEX_EXTRA_CLOUD_TIMEOUT_MS", "1200");
	auto start = std::chrono::steady_clock::now();
	char *type, *image, *instance;
	// Queries gcp alone, so only one vendor's timeout is measured.
	EXPECT_EQ(orvex_extra_get_cloud_vm_info("gcp", &type, &image, &instance), -1);
	EXPECT_GE(seconds_since(start), 1.1) << "the transfer bound was not raised";
	orvex_test::take_error();
}

TEST_F(CloudSignature, MalformedTimeoutsAreNoticedAndIgnored)
{
	MetadataServer server("oci");
	// A value that is not a number of milliseconds.
	ScopedEnv timeout("ORVEX_EXTRA_CLOUD_CONNECT_TIMEOUT_MS", "fast");
	ReportCapture capture(0);
	char *type, *image, *instance;
	// The query still succeeds: the bad value is only reported and then ignored.
	ASSERT_EQ(orvex_extra_get_cloud_vm_info("oci", &type, &image, &instance), 0);
	free(type);
	free(image);
	free(instance);
	// The notice passes verbosity 0, and its text names the default used instead, 250 ms.
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	EXPECT_EQ(capture.reports()[0].level, 'N');
	EXPECT_EQ(capture.reports()[0].message,
	          "ignoring ORVEX_EXTRA_CLOUD_CONNECT_TIMEOUT_MS='fast': not a number of milliseconds, using 250");
}

class NoRoute : public cloud_test::ProbeTest
{
protected:
	// Without the fixture's address there is no route, so the connection fails at once instead of
	// waiting for a timeout.
	bool with_address() const override { return false; }
};

TEST_F(NoRoute, SignatureReturnsAtOnce)
{
	ReportCapture capture(1);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(signature(), "(null)");
	EXPECT_LT(seconds_since(start), 1.0) << "no route should fail without waiting";
	ASSERT_EQ(capture.reports().size(), 4u) << capture.dump();
	// The first report is the AWS token request, the first probe in order.
	EXPECT_EQ(capture.reports()[0].message,
	          "failed on curl_easy_perform('http://169.254.169.254/latest/api/token'): Couldn't connect to server");
}

} // namespace
