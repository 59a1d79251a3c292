// The tool's account of the cloud probe: the DMI fields, the mode, the plan.
#include "cloud_probe.h"

#include <cstdlib>

#include "misc/cloud_dmi.h"

namespace cli {

using namespace orvex::cloud;

namespace {

std::string quoted(const DmiField &f)
{
	// An unread field is shown as the word unreadable rather than in quotes, so an empty value
	// read from the file stays distinct from one that could not be read.
	return f.read ? "'" + std::string(f.value) + "'" : "unreadable";
}

// The four fields that name a vendor; the identifiers only by whether they
// tell EC2, never their value: they identify the machine.
std::string describe_dmi(const DmiFinding &dmi)
{
	if (dmi.verdict == DmiVerdict::Unreadable)
		return "none readable (no /sys/class/dmi/id)";
	std::string text;
	// Each field appears as its file name followed by its quoted value, separated by commas, with
	// the separator left off before the first.
	for (DmiFile f : {kDmiSysVendor, kDmiProductName, kDmiBiosVendor, kDmiChassisAssetTag})
		text += (text.empty() ? "" : ", ") + std::string(dmi_file_name(f)) + " " +
		        quoted(dmi.fields[f]);
	if (dmi.evidence == kDmiProductUuid || dmi.evidence == kDmiProductSerial)
		text += std::string(", ") + dmi_file_name(dmi.evidence) + " begins with 'ec2'";
	return text;
}

std::string joined(const char *const *names, size_t n)
{
	std::string text;
	for (size_t i = 0; i < n; i++)
		text += (i ? ", " : "") + std::string(names[i]);
	return text;
}

} // namespace

ProbeStory explain_probe(const std::string &root, const std::string &signature)
{
	ProbeStory story;
	const char *value = getenv("ORVEX_EXTRA_CLOUD_PROBE");
	ProbeMode mode;
	bool valid = parse_probe_mode(value, &mode);
	DmiFinding dmi;
	read_dmi(root.c_str(), &dmi);
	// The description is taken before the verdict is overridden below, so it reports what the
	// machine's DMI data show even when the mode keeps the library from using them.
	story.dmi = describe_dmi(dmi);
	// The library reads the DMI data only in auto mode.
	if (mode != ProbeMode::Auto)
		dmi.verdict = DmiVerdict::Unreadable;

	const char *order[kVendorCount];
	// probe_plan fills order with the vendors to ask, in asking order, and returns their count;
	// zero means no metadata service is asked.
	size_t n = probe_plan(mode, dmi, order);
	std::string why;
	if (mode == ProbeMode::Off)
		why = "ORVEX_EXTRA_CLOUD_PROBE=off";
	else if (mode == ProbeMode::Always)
		why = "ORVEX_EXTRA_CLOUD_PROBE=always";
	else if (dmi.verdict == DmiVerdict::Vendor)
		why = std::string("DMI ") + dmi_file_name(dmi.evidence) + " names " + dmi.vendor;
	else if (dmi.verdict == DmiVerdict::NoVendor)
		why = "the DMI data name no cloud vendor";
	else if (dmi.verdict == DmiVerdict::Inconclusive)
		why =
		    "a Xen guest whose product_uuid and product_serial are unreadable may be an older EC2 instance";
	else
		why = "no DMI data to go by";
	// A rejected ORVEX_EXTRA_CLOUD_PROBE value is quoted after the reason, so the user sees why
	// auto was applied.
	if (!valid)
		why += std::string(" (ORVEX_EXTRA_CLOUD_PROBE='") + value +
		       "' is not auto, always or off: auto applies)";

	if (n == 0)
	{
		story.probe = why + ": no metadata service asked";
		story.none = "not a cloud VM: " + why + ", so no metadata service was asked";
		return story;
	}
	std::string plan = dmi.verdict == DmiVerdict::Vendor
	                       ? "asked " + std::string(order[0]) + " first, then " +
	                             joined(order + 1, n - 1) + " in turn"
	                       : "asked " + joined(order, n) + " in turn";
	// The vendors asked: the plan up to the one that answered.
	size_t answered = n;
	// A signature from vendor X starts with "cloud-vendor=X,", and rfind at position 0 tests only
	// that prefix; with order {a, b, c} and a signature starting "cloud-vendor=b," answered
	// becomes 1, and the story reads "b answered after a did not".
	for (size_t i = 0; i < n; i++)
		if (signature.rfind("cloud-vendor=" + std::string(order[i]) + ",", 0) == 0)
			answered = i;
	if (answered == n)
	{
		story.probe = why + ": " + plan + "; none answered";
		story.none =
		    "no cloud metadata service answered (" + why + "; " + plan + "): not a cloud VM";
	}
	else
	{
		// story.none stays empty here, since a vendor answered and there is a signature.
		story.probe = why + ": " + plan + "; " + order[answered] + " answered" +
		              (answered > 0 ? " after " + joined(order, answered) + " did not" : "");
	}
	return story;
}

} // namespace cli
