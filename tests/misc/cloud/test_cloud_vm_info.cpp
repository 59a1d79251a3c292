// orvex_extra_get_cloud_vm_info against the stand-in metadata service: the
// requests of each vendor, the answers, the response codes and the faults.
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "metadata_fixture.h"

using cloud_test::LoggedRequest;
using cloud_test::MetadataServer;
using cloud_test::metadata_url;
using orvex_test::ReportCapture;

namespace {

// Holds one query's outcome as plain strings.
struct VmInfo
{
	// -2 means the call was never made, apart from the 0 and -1 the call itself returns.
	int rc = -2;
	std::string type, image, instance;
};

// Copies the three out-strings only when the call returns 0 and then frees them with free(), so on
// success the caller owns three heap strings. On failure the fields stay empty.
VmInfo get_vm_info(const char *vendor)
{
	char *type = nullptr, *image = nullptr, *instance = nullptr;
	VmInfo info;
	info.rc = orvex_extra_get_cloud_vm_info(vendor, &type, &image, &instance);
	if (info.rc == 0)
	{
		info.type = type;
		info.image = image;
		info.instance = instance;
		free(type);
		free(image);
		free(instance);
	}
	return info;
}

// The token the AWS persona hands out; every AWS item request must echo it in its token header.
const char kToken[] = "AQAEAOrvexStandInToken0123456789abcdefghij==";
const char kAzureQuery[] = "?api-version=2017-08-01&format=text";

struct VendorCase
{
	const char *vendor;
	std::vector<std::string> requests; // "METHOD target", in order
	std::string header;                // sent with every item request
	// rc 0 and the three values that vendor's persona answers.
	VmInfo expected;
};

// A vendor queried directly asks only for its own three items, type, image and instance, in that
// order; AWS first asks for a token with a PUT.
const std::vector<VendorCase> &vendor_cases()
{
	static const std::vector<VendorCase> cases = {
		{"aws",
		 {"PUT /latest/api/token", "GET /latest/meta-data/instance-type",
		  "GET /latest/meta-data/ami-id", "GET /latest/meta-data/instance-id"},
		 std::string("X-aws-ec2-metadata-token: ") + kToken,
		 {0, "g5.xlarge", "ami-0123456789abcdef0", "i-0123456789abcdef0"}},
		{"azure",
		 {std::string("GET /metadata/instance/compute/vmSize") + kAzureQuery,
		  std::string("GET /metadata/instance/compute/sku") + kAzureQuery,
		  std::string("GET /metadata/instance/compute/vmId") + kAzureQuery},
		 "Metadata: true",
		 {0, "Standard_NC24ads_A100_v4", "22_04-lts-gen2", "02aab8a4-74ef-476e-8182-f6d2ba4166a6"}},
		{"oci",
		 {"GET /opc/v2/instance/shape", "GET /opc/v2/instance/image", "GET /opc/v2/instance/id"},
		 "Authorization: Bearer Oracle",
		 {0, "VM.GPU.A10.1", "ocid1.image.oc1.iad.aaaaaaaastandin",
		  "ocid1.instance.oc1.iad.anuwcljtstandin"}},
		{"gcp",
		 {"GET /computeMetadata/v1/instance/machine-type", "GET /computeMetadata/v1/instance/image",
		  "GET /computeMetadata/v1/instance/id"},
		 "Metadata-Flavor: Google",
		 {0, "a2-highgpu-1g", "debian-12-bookworm-v20250311", "4520031799277581759"}},
	};
	return cases;
}

void PrintTo(const VendorCase &c, std::ostream *os) { *os << c.vendor; }

class VendorTest : public cloud_test::ProbeTest,
                   public ::testing::WithParamInterface<VendorCase>
{
};

TEST_P(VendorTest, IdentifiesTheVmWithExactlyItsOwnRequests)
{
	const VendorCase &c = GetParam();
	MetadataServer server(c.vendor);
	// Even at verbosity 2 a successful query must produce no report at all.
	ReportCapture capture(2);

	VmInfo info = get_vm_info(c.vendor);

	ASSERT_EQ(info.rc, 0) << capture.dump();
	EXPECT_EQ(info.type, c.expected.type);
	EXPECT_EQ(info.image, c.expected.image);
	EXPECT_EQ(info.instance, c.expected.instance);
	EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	EXPECT_EQ(orvex_test::take_error().errcode, 0);

	std::vector<LoggedRequest> reqs = server.requests();
	EXPECT_EQ(server.request_lines(), c.requests);
	for (size_t i = 0; i < reqs.size(); i++)
	{
		// The AWS token PUT must carry the TTL header (21600 seconds) and no token. Every other
		// request carries the vendor's header and never the TTL header.
		bool token_request = c.vendor == std::string("aws") && i == 0;
		if (token_request)
		{
			EXPECT_TRUE(reqs[i].has_header("X-aws-ec2-metadata-token-ttl-seconds: 21600"));
			EXPECT_FALSE(reqs[i].has_header_named("X-aws-ec2-metadata-token"));
		}
		else
		{
			EXPECT_TRUE(reqs[i].has_header(c.header)) << reqs[i].line();
			EXPECT_FALSE(reqs[i].has_header_named("X-aws-ec2-metadata-token-ttl-seconds"));
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Vendors, VendorTest, ::testing::ValuesIn(vendor_cases()),
                         [](const auto &info) { return std::string(info.param.vendor); });

using CloudVmInfo = cloud_test::ProbeTest;

TEST_F(CloudVmInfo, VendorNamesAreMatchedWholeAndCaseSensitive)
{
	MetadataServer server("aws");
	// Covers upper case, the empty string, a trailing space, a longer name and a prefix of "oci".
	for (const char *name : {"AWS", "Azure", "GCP", "", "aws ", "awsx", "oc"})
	{
		ReportCapture capture;
		EXPECT_EQ(get_vm_info(name).rc, -1) << name;
		ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
		const auto &r = capture.reports()[0];
		EXPECT_EQ(r.level, 'E');
		// The rejected name is echoed between brackets, so "" gives "unknown cloud vendor []".
		EXPECT_EQ(r.message, std::string("unknown cloud vendor [") + name + "]");
		EXPECT_EQ(r.funcname, "orvex_extra_get_cloud_vm_info");
		// The error record holds the same text as the report.
		EXPECT_EQ(orvex_test::take_error().message, r.message);
	}
	// Checked after all seven names: no unknown name led to any request.
	EXPECT_TRUE(server.requests().empty());
}

// A failing item: its code, the report's exact words and the requests made
// up to and including the failing one.
struct StatusCase
{
	const char *vendor;
	// Used in the --fault option, which matches the path alone.
	const char *path; // without query string
	int code;
	const char *message;
	// Includes the failing request and, for AWS, the token PUT, so an AWS instance-type failure
	// gives 2.
	size_t requests_made;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.path << " " << c.code; }

class StatusCodeTest : public cloud_test::ProbeTest,
                       public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(StatusCodeTest, AnyCodeBut200FailsTheQueryAtThatItem)
{
	const StatusCase &c = GetParam();
	// The option takes the form "<path>=status:<code>".
	MetadataServer server(c.vendor, {"--fault", std::string(c.path) + "=status:" + std::to_string(c.code)});
	ReportCapture capture;

	EXPECT_EQ(get_vm_info(c.vendor).rc, -1);

	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	const auto &r = capture.reports()[0];
	EXPECT_EQ(r.level, 'E');
	EXPECT_EQ(r.message, c.message);
	EXPECT_EQ(r.funcname, std::string("cloud_") + c.vendor + "_get_vm_info");
	// Reports from these functions carry "misc" as their file name.
	EXPECT_EQ(r.filename, "misc");
	EXPECT_EQ(orvex_test::take_error().message, c.message);
	EXPECT_EQ(server.requests().size(), c.requests_made) << ::testing::PrintToString(server.request_lines());
}

// The codes include 204 and 301, so only 200 passes. At the first item of Azure, OCI and GCP the
// message has no URL (for example "Azure metadata 'vmSize' STATUS CODE = 500"). Later items, and
// every AWS item, append the URL in parentheses.
const StatusCase kStatusCases[] = {
	{"aws", "/latest/meta-data/instance-type", 204,
	 "AWS IMDSv2 instance-type STATUS CODE = 204 ('http://169.254.169.254/latest/meta-data/instance-type')", 2},
	{"aws", "/latest/meta-data/instance-type", 301,
	 "AWS IMDSv2 instance-type STATUS CODE = 301 ('http://169.254.169.254/latest/meta-data/instance-type')", 2},
	{"aws", "/latest/meta-data/ami-id", 401,
	 "AWS IMDSv2 ami-id STATUS CODE = 401 ('http://169.254.169.254/latest/meta-data/ami-id')", 3},
	{"aws", "/latest/meta-data/instance-id", 404,
	 "AWS IMDSv2 instance-id STATUS CODE = 404 ('http://169.254.169.254/latest/meta-data/instance-id')", 4},
	{"azure", "/metadata/instance/compute/vmSize", 500, "Azure metadata 'vmSize' STATUS CODE = 500", 1},
	{"azure", "/metadata/instance/compute/sku", 404,
	 "Azure metadata 'sku' STATUS CODE = 404 "
	 "('http://169.254.169.254/metadata/instance/compute/sku?api-version=2017-08-01&format=text')", 2},
	{"azure", "/metadata/instance/compute/vmId", 204,
	 "Azure metadata 'vmId' STATUS CODE = 204 "
	 "('http://169.254.169.254/metadata/instance/compute/vmId?api-version=2017-08-01&format=text')", 3},
	{"oci", "/opc/v2/instance/shape", 401, "OCI metadata 'shape' STATUS CODE = 401", 1},
	{"oci", "/opc/v2/instance/image", 301,
	 "OCI metadata 'image' STATUS CODE = 301 ('http://169.254.169.254/opc/v2/instance/image')", 2},
	{"oci", "/opc/v2/instance/id", 404,
	 "OCI metadata 'id' STATUS CODE = 404 ('http://169.254.169.254/opc/v2/instance/id')", 3},
	{"gcp", "/computeMetadata/v1/instance/machine-type", 403, "GCP metadata 'machine-type' STATUS CODE = 403", 1},
	{"gcp", "/computeMetadata/v1/instance/image", 404,
	 "GCP metadata 'image' STATUS CODE = 404 ('http://169.254.169.254/computeMetadata/v1/instance/image')", 2},
	{"gcp", "/computeMetadata/v1/instance/id", 301,
	 "GCP metadata 'id' STATUS CODE = 301 ('http://169.254.169.254/computeMetadata/v1/instance/id')", 3},
};

INSTANTIATE_TEST_SUITE_P(Items, StatusCodeTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) {
	                         // Builds names such as "azure_4_500" from vendor, index and code; the
	                         // path is not used because it holds slashes.
	                         return std::string(info.param.vendor) + "_" + std::to_string(info.index) +
	                                "_" + std::to_string(info.param.code);
                         });

// A token answered with 401 and a body is reported at error level, yet the body is still sent as
// the token and the query succeeds.
TEST_F(CloudVmInfo, AwsTokenWithAnotherCodeButABodyIsStillUsed)
{
	MetadataServer server("aws", {"--fault", "/latest/api/token=status:401"});
	ReportCapture capture;

	VmInfo info = get_vm_info("aws");

	EXPECT_EQ(info.rc, 0) << capture.dump();
	EXPECT_EQ(info.type, "g5.xlarge");
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	EXPECT_EQ(capture.reports()[0].level, 'E');
	EXPECT_EQ(capture.reports()[0].message,
	          "AWS IMDSv2 token STATUS CODE = 401 ('http://169.254.169.254/latest/api/token')");
	std::vector<LoggedRequest> reqs = server.requests();
	ASSERT_EQ(reqs.size(), 4u);
	// Every item request after the PUT carries the token from the 401 body.
	for (size_t i = 1; i < reqs.size(); i++)
		EXPECT_TRUE(reqs[i].has_header(std::string("X-aws-ec2-metadata-token: ") + kToken));
}

TEST_F(CloudVmInfo, AwsTokenThatCannotBeAHeaderLineEndsTheQuery)
{
	struct
	{
		const char *fault;
		const char *message;
	} cases[] = {
		{"status-empty:200", "AWS IMDSv2 token request brought no token ('http://169.254.169.254/latest/api/token')"},
		{"status-empty:404", "AWS IMDSv2 token request brought no token ('http://169.254.169.254/latest/api/token')"},
		{"body:token\\n", "AWS IMDSv2 token is not a single header line ('http://169.254.169.254/latest/api/token')"},
		{"body:tok\\r\\nX-Injected: 1", "AWS IMDSv2 token is not a single header line ('http://169.254.169.254/latest/api/token')"},
		{"body:tok\\x00en", "AWS IMDSv2 token is not a single header line ('http://169.254.169.254/latest/api/token')"},
	};
	for (const auto &c : cases)
	{
		MetadataServer server("aws", {"--fault", std::string("/latest/api/token=") + c.fault});
		ReportCapture capture;
		EXPECT_EQ(get_vm_info("aws").rc, -1) << c.fault;
		ASSERT_FALSE(capture.reports().empty()) << c.fault;
		// Only the last report is checked, since earlier reports may come before it.
		EXPECT_EQ(capture.reports().back().message, c.message);
		// After a refused token only the PUT was made: no item request goes out without a usable
		// token.
		EXPECT_EQ(server.request_lines(), std::vector<std::string>{"PUT /latest/api/token"}) << c.fault;
		orvex_test::take_error();
	}
}

TEST_F(CloudVmInfo, AnswersAreTakenAsReceived)
{
	struct
	{
		const char *fault; // on the OCI image item
		const char *image;
	} cases[] = {
		{"empty", ""},                                  // 200 without a body: an empty value
		{"pieces:4", "ocid1.image.oc1.iad.aaaaaaaastandin"}, // chunked, flushed piece by piece
		{"body:ocid1.image.oc1\\n", "ocid1.image.oc1\n"},    // the newline stays
		{"body:a,b=c/d", "a,b=c/d"},                    // no escaping, no path handling
	};
	for (const auto &c : cases)
	{
		MetadataServer server("oci", {"--fault", std::string("/opc/v2/instance/image=") + c.fault});
		ReportCapture capture;
		VmInfo info = get_vm_info("oci");
		// Each body shape must still give rc 0 and no report.
		EXPECT_EQ(info.rc, 0) << c.fault << capture.dump();
		EXPECT_EQ(info.image, c.image) << c.fault;
		EXPECT_EQ(info.type, "VM.GPU.A10.1");
		EXPECT_TRUE(capture.reports().empty()) << capture.dump();
	}
}

// GCP type and image keep only the text after their last slash: "projects/p/global/images/img"
// gives "img". "zones/z/machineTypes/" and "/" give "", and a value without a slash stays whole.
// The instance id is not cut, so "12/34" stays whole.
TEST_F(CloudVmInfo, GcpTypeAndImageKeepTheirLastPathComponentOnly)
{
	struct
	{
		const char *type_answer, *image_answer, *id_answer;
		const char *type, *image, *id;
	} cases[] = {
		{"body:n1-standard-4", "body:projects/p/global/images/img", "body:12/34", "n1-standard-4", "img", "12/34"},
		{"body:zones/z/machineTypes/", "body:/", "empty", "", "", ""},
	};
	for (const auto &c : cases)
	{
		MetadataServer server("gcp", {"--fault", std::string("/computeMetadata/v1/instance/machine-type=") + c.type_answer,
		                              "--fault", std::string("/computeMetadata/v1/instance/image=") + c.image_answer,
		                              "--fault", std::string("/computeMetadata/v1/instance/id=") + c.id_answer});
		VmInfo info = get_vm_info("gcp");
		ASSERT_EQ(info.rc, 0);
		EXPECT_EQ(info.type, c.type);
		EXPECT_EQ(info.image, c.image);
		EXPECT_EQ(info.instance, c.id);
	}
}

TEST_F(CloudVmInfo, TransferFailuresAreReportedWithTheAddress)
{
	struct
	{
		const char *fault;
		const char *error_text;
	} cases[] = {
		{"reset", "Failure when receiving data from the peer"},
		{"huge:1073741824", "response body larger than 65536 bytes"},
	};
	for (const auto &c : cases)
	{
		MetadataServer server("azure", {"--fault", std::string("/metadata/instance/compute/sku=") + c.fault});
		ReportCapture capture;
		EXPECT_EQ(get_vm_info("azure").rc, -1) << c.fault;
		ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
		EXPECT_EQ(capture.reports()[0].message,
		          "failed on curl_easy_perform('" +
		              metadata_url("/metadata/instance/compute/sku?api-version=2017-08-01&format=text") +
		              "'): " + c.error_text);
		EXPECT_EQ(capture.reports()[0].funcname, "cloud_azure_get_vm_info");
		// libcurl may try a request again once when a kept-alive connection
		// turns out dead; no later item may be asked for.
		std::vector<std::string> lines = server.request_lines();
		ASSERT_FALSE(lines.empty());
		// The last request is the failing sku, so vmId was never asked for.
		EXPECT_EQ(lines.back(), "GET /metadata/instance/compute/sku?api-version=2017-08-01&format=text")
			<< c.fault;
		orvex_test::take_error();
	}
}

TEST_F(CloudVmInfo, AHugeBodyIsRefusedInBoundedMemory)
{
	// 4 GiB offered; the client must stop at its cap, not buffer it.
	MetadataServer server("gcp", {"--fault", "/computeMetadata/v1/instance/id=huge:4294967296"});
	// ru_maxrss is in kilobytes on Linux, so the 64 * 1024 bound below is 64 MiB.
	struct rusage before, after;
	getrusage(RUSAGE_SELF, &before);
	EXPECT_EQ(get_vm_info("gcp").rc, -1);
	getrusage(RUSAGE_SELF, &after);
	EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak resident set grew by more than 64 MiB";
	orvex_test::take_error();
}

TEST_F(CloudVmInfo, NoServiceFailsTheFirstRequestOnly)
{
	// The address is up but nothing listens: the connection is refused.
	ReportCapture capture;
	// Called directly, not through the signature call, so the failure is reported at error level
	// after the OCI shape request alone.
	EXPECT_EQ(get_vm_info("oci").rc, -1);
	ASSERT_EQ(capture.reports().size(), 1u) << capture.dump();
	EXPECT_EQ(capture.reports()[0].level, 'E');
	EXPECT_EQ(capture.reports()[0].message,
	          "failed on curl_easy_perform('http://169.254.169.254/opc/v2/instance/shape'): "
	          "Couldn't connect to server");
	EXPECT_NE(orvex_test::take_error().errcode, 0);
}

TEST_F(CloudVmInfo, ProxyVariablesAreIgnored)
{
	// A proxy named in the environment listens on the loopback and would
	// answer as a metadata service of its own; the requests and the AWS
	// token must go to the link-local service only.
	MetadataServer service("aws");
	// A second server on the loopback answers as gcp on port 3128; any request sent through the
	// proxy would show up in its log.
	MetadataServer proxy("gcp", {"--listen", "127.0.0.1", "--port", "3128"});
	ASSERT_TRUE(proxy.running());
	const char *proxy_url = "http://127.0.0.1:3128";
	// Sets both spellings of each proxy variable and unsets no_proxy, so no variable exempts the
	// metadata address.
	orvex_test::ScopedEnv e1("http_proxy", proxy_url), e2("HTTP_PROXY", proxy_url),
		e3("ALL_PROXY", proxy_url), e4("all_proxy", proxy_url), e5("no_proxy", nullptr),
		e6("NO_PROXY", nullptr);

	VmInfo info = get_vm_info("aws");

	EXPECT_EQ(info.rc, 0);
	EXPECT_EQ(info.type, "g5.xlarge");
	// All four AWS requests, token PUT included, reached the service directly.
	EXPECT_EQ(service.request_lines().size(), 4u);
	EXPECT_TRUE(proxy.request_lines().empty()) << "the proxy was asked";
	orvex_test::take_error();
}

} // namespace
