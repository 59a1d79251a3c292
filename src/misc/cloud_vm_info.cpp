// The four vendor metadata queries and the VM-info and VM-signature calls:
// which cloud VM this is (vendor, machine type, image, instance).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/cloud_dmi.h"
#include "misc/ereport.h"
#include "misc/metadata_client.h"
#include "misc/owners.h"
#include "misc/platform_root.h"

namespace {

using orvex::cloud::MetadataQuery;
using orvex::cloud::ResponseSlot;

struct MetadataItem
{
	const char *path;
	// The status report; formats given the code only ignore the address.
	const char *status_format;
	// GCP answers its type and image as paths: only the last component counts.
	bool last_component;
};

struct VendorItems
{
	const char *header_line;
	MetadataItem type, image, instance;
};

constexpr VendorItems kAwsItems = {
	nullptr, // the token header, formatted per query
	{"/latest/meta-data/instance-type", "AWS IMDSv2 instance-type STATUS CODE = %ld ('%s')", false},
	{"/latest/meta-data/ami-id", "AWS IMDSv2 ami-id STATUS CODE = %ld ('%s')", false},
	{"/latest/meta-data/instance-id", "AWS IMDSv2 instance-id STATUS CODE = %ld ('%s')", false},
};

#define AZURE_QUERY "?api-version=2017-08-01&format=text"
constexpr VendorItems kAzureItems = {
	"Metadata:true",
	{"/metadata/instance/compute/vmSize" AZURE_QUERY, "Azure metadata 'vmSize' STATUS CODE = %ld", false},
	{"/metadata/instance/compute/sku" AZURE_QUERY, "Azure metadata 'sku' STATUS CODE = %ld ('%s')", false},
	{"/metadata/instance/compute/vmId" AZURE_QUERY, "Azure metadata 'vmId' STATUS CODE = %ld ('%s')", false},
};
#undef AZURE_QUERY

constexpr VendorItems kOciItems = {
	"Authorization: Bearer Oracle",
	{"/opc/v2/instance/shape", "OCI metadata 'shape' STATUS CODE = %ld", false},
	{"/opc/v2/instance/image", "OCI metadata 'image' STATUS CODE = %ld ('%s')", false},
	{"/opc/v2/instance/id", "OCI metadata 'id' STATUS CODE = %ld ('%s')", false},
};

constexpr VendorItems kGcpItems = {
	"Metadata-Flavor: Google",
	{"/computeMetadata/v1/instance/machine-type", "GCP metadata 'machine-type' STATUS CODE = %ld", true},
	{"/computeMetadata/v1/instance/image", "GCP metadata 'image' STATUS CODE = %ld ('%s')", true},
	{"/computeMetadata/v1/instance/id", "GCP metadata 'id' STATUS CODE = %ld ('%s')", false},
};

// Requests one item and turns its body into a value of its own: the text
// as received, or after its last '/' for path answers.  A 200 answer
// without a body is an empty value: the service did answer.
char *fetch_item(MetadataQuery &q, const MetadataItem &item) noexcept
{
	ResponseSlot slot;
	long code;

	if (!q.request(item.path, &slot, &code))
		return nullptr;
	if (code != 200)
	{
		ORVEX_CURRENT_AS(q.funcname(), item.status_format, code, q.url());
		return nullptr;
	}
	if (!slot.text)
	{
		slot.text = static_cast<char *>(calloc(1, 1));
		if (!slot.text)
		{
			ORVEX_ERROR_AS(q.funcname(), "out of memory");
			return nullptr;
		}
	}
	const char *slash = item.last_component ? strrchr(slot.text, '/') : nullptr;
	if (slash)
		memmove(slot.text, slash + 1, strlen(slash + 1) + 1);
	return slot.release();
}

// The three item requests, one after the other; a failure ends the query
// before the next request, and the out-parameters are written only on
// success (the values fetched so far are released, not left to the caller).
int fetch_vm_info(MetadataQuery &q, const VendorItems &items,
                  char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	orvex::UniqueString type(fetch_item(q, items.type));
	if (!type)
		return -1;
	orvex::UniqueString image(fetch_item(q, items.image));
	if (!image)
		return -1;
	orvex::UniqueString instance(fetch_item(q, items.instance));
	if (!instance)
		return -1;
	*p_vm_type = type.release();
	*p_vm_image = image.release();
	*p_vm_instance = instance.release();
	return 0;
}

int cloud_aws_get_vm_info(char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	MetadataQuery q(__func__);
	ResponseSlot meta_token;
	long code;

	if (!q.setup(true, "X-aws-ec2-metadata-token-ttl-seconds: 21600") ||
	    !q.request("/latest/api/token", &meta_token, &code))
		return -1;
	// Another code than 200 does not end the query: whatever came back is
	// tried as the token, and the service judges it.
	if (code != 200)
		ORVEX_CURRENT_AS(__func__, "AWS IMDSv2 token STATUS CODE = %ld ('%s')", code, q.url());
	if (!meta_token.text)
	{
		ORVEX_CURRENT_AS(__func__, "AWS IMDSv2 token request brought no token ('%s')", q.url());
		return -1;
	}
	// The token goes into a header line: a body that would split it (an
	// error page, say) must not reach the wire as headers of its own.
	if (strpbrk(meta_token.text, "\r\n") || strlen(meta_token.text) != meta_token.length)
	{
		ORVEX_CURRENT_AS(__func__, "AWS IMDSv2 token is not a single header line ('%s')", q.url());
		return -1;
	}
	if (!q.set_upload(false))
		return -1;

	static constexpr char kTokenHeader[] = "X-aws-ec2-metadata-token: ";
	orvex::UniqueString line(static_cast<char *>(malloc(sizeof(kTokenHeader) + meta_token.length)));
	if (!line)
	{
		ORVEX_ERROR_AS(__func__, "out of memory");
		return -1;
	}
	snprintf(line.get(), sizeof(kTokenHeader) + meta_token.length, "%s%s", kTokenHeader,
	         meta_token.text);
	if (!q.set_header(line.get())) // libcurl keeps its own copy
		return -1;
	return fetch_vm_info(q, kAwsItems, p_vm_type, p_vm_image, p_vm_instance);
}

int query_constant_header(const char *funcname, const VendorItems &items,
                          char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	MetadataQuery q(funcname);
	if (!q.setup(false, items.header_line))
		return -1;
	return fetch_vm_info(q, items, p_vm_type, p_vm_image, p_vm_instance);
}

int cloud_azure_get_vm_info(char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	return query_constant_header(__func__, kAzureItems, p_vm_type, p_vm_image, p_vm_instance);
}

int cloud_oci_get_vm_info(char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	return query_constant_header(__func__, kOciItems, p_vm_type, p_vm_image, p_vm_instance);
}

int cloud_gcp_get_vm_info(char **p_vm_type, char **p_vm_image, char **p_vm_instance) noexcept
{
	return query_constant_header(__func__, kGcpItems, p_vm_type, p_vm_image, p_vm_instance);
}

struct Vendor
{
	const char *name;
	int (*query)(char **, char **, char **) noexcept;
};

// The vendors by name; the signature call's order is kVendorOrder.
constexpr Vendor kVendors[] = {
	{"aws", cloud_aws_get_vm_info},
	{"azure", cloud_azure_get_vm_info},
	{"oci", cloud_oci_get_vm_info},
	{"gcp", cloud_gcp_get_vm_info},
};

// Sets the thread's metadata report level for one scope and restores the
// previous value, whatever it was, on the way out.
class ScopedElevel
{
public:
	explicit ScopedElevel(int level) noexcept : saved_(orvex::current_elevel())
	{
		orvex::current_elevel() = level;
	}
	~ScopedElevel() { orvex::current_elevel() = saved_; }
	ScopedElevel(const ScopedElevel &) = delete;
	ScopedElevel &operator=(const ScopedElevel &) = delete;

private:
	int saved_;
};

// The vendors the signature call asks, in order: what ORVEX_EXTRA_CLOUD_PROBE
// and the machine's DMI data allow.  Says at info level why nobody is asked.
size_t vendors_to_ask(const char *order[orvex::cloud::kVendorCount]) noexcept
{
	using namespace orvex::cloud;
	const char *value = getenv("ORVEX_EXTRA_CLOUD_PROBE");
	ProbeMode mode;
	if (!parse_probe_mode(value, &mode))
		ORVEX_NOTICE("ignoring ORVEX_EXTRA_CLOUD_PROBE='%s': not auto, always or off, using auto", value);
	if (mode == ProbeMode::Off)
	{
		ORVEX_INFO("cloud VM probe switched off by ORVEX_EXTRA_CLOUD_PROBE=off");
		return 0;
	}
	DmiFinding dmi;
	if (mode == ProbeMode::Auto)
		read_dmi(orvex::platform_root(), &dmi);
	size_t n = probe_plan(mode, dmi, order);
	if (dmi.verdict == DmiVerdict::NoVendor)
		ORVEX_INFO("cloud VM probe skipped: the DMI data name no cloud vendor (sys_vendor '%s', product_name '%s')",
		           dmi.fields[kDmiSysVendor].value, dmi.fields[kDmiProductName].value);
	else if (dmi.verdict == DmiVerdict::Vendor && dmi.evidence >= kDmiProductUuid)
		// The identifiers name this very machine: they stay out of the log.
		ORVEX_DEBUG("cloud VM probe asks %s first: DMI %s begins with 'ec2'", dmi.vendor,
		            dmi_file_name(dmi.evidence));
	else if (dmi.verdict == DmiVerdict::Vendor)
		ORVEX_DEBUG("cloud VM probe asks %s first: DMI %s is '%s'", dmi.vendor,
		            dmi_file_name(dmi.evidence), dmi.fields[dmi.evidence].value);
	return n;
}

} // namespace

ORVEX_EXPORT int
orvex_extra_get_cloud_vm_info(const char *cloud_vendor, char **p_vm_type,
                              char **p_vm_image, char **p_vm_instance)
{
	orvex::ReportScope report_scope;
	for (const Vendor &v : kVendors)
	{
		if (strcmp(cloud_vendor, v.name) == 0)
			return v.query(p_vm_type, p_vm_image, p_vm_instance);
	}
	ORVEX_ERROR("unknown cloud vendor [%s]", cloud_vendor);
	return -1;
}

ORVEX_EXPORT char *
orvex_extra_get_cloud_vm_signature(void)
{
	orvex::ReportScope report_scope;
	const char *order[orvex::cloud::kVendorCount];
	size_t count = vendors_to_ask(order);
	// A machine off the cloud is the common case, not an error: the probes'
	// failures become info reports and the error record stays as it was.
	ScopedElevel probing('I');
	for (size_t i = 0; i < count; i++)
	{
		const char *vendor = order[i];
		char *type, *image, *instance;
		if (orvex_extra_get_cloud_vm_info(vendor, &type, &image, &instance) != 0)
			continue;
		orvex::UniqueString owned[] = {orvex::UniqueString(type), orvex::UniqueString(image),
		                               orvex::UniqueString(instance)};
		static constexpr char kFormat[] = "cloud-vendor=%s,vm_type=%s,vm_image=%s,vm_instance=%s";
		int len = snprintf(nullptr, 0, kFormat, vendor, type, image, instance);
		char *signature = static_cast<char *>(malloc(len + 1));
		if (signature)
			snprintf(signature, len + 1, kFormat, vendor, type, image, instance);
		else
			ORVEX_ERROR("out of memory");
		return signature;
	}
	return nullptr;
}
