// Reads the DMI identification files and tells which cloud, if any, they
// name.  The marks are the ones each vendor documents for its instances.
#include "misc/cloud_dmi.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/owners.h"

namespace orvex::cloud {

namespace {

constexpr const char *kFileNames[kDmiFileCount] = {
	"sys_vendor", "product_name", "bios_vendor", "chassis_asset_tag", "product_uuid", "product_serial",
};

constexpr char kDmiDir[] = "/sys/class/dmi/id/";

// The first line of one DMI file, without blanks around it.  Only a regular
// file is read: a root that points somewhere odd must not make us block on a
// FIFO or open a device.
bool read_field(const char *root, DmiFile file, DmiField *field) noexcept
{
	size_t size = strlen(root) + sizeof(kDmiDir) + strlen(kFileNames[file]);
	UniqueString path(static_cast<char *>(malloc(size)));
	if (!path)
		return false;
	snprintf(path.get(), size, "%s%s%s", root, kDmiDir, kFileNames[file]);
	UniqueFd fd(open(path.get(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	if (!fd)
		return false;
	struct stat st;
	size_t len = 0;
	bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
	while (ok && len < kDmiValueSize - 1)
	{
		ssize_t n = read(fd.get(), field->value + len, kDmiValueSize - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			ok = false;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	if (!ok)
	{
		field->value[0] = '\0';
		return false;
	}
	field->value[len] = '\0';
	field->value[strcspn(field->value, "\n")] = '\0';
	len = strlen(field->value);
	while (len > 0 && isspace(static_cast<unsigned char>(field->value[len - 1])))
		field->value[--len] = '\0';
	size_t lead = 0;
	while (isspace(static_cast<unsigned char>(field->value[lead])))
		lead++;
	memmove(field->value, field->value + lead, len - lead + 1);
	field->read = true;
	return true;
}

bool is(const DmiFinding &f, DmiFile file, const char *value) noexcept
{
	return f.fields[file].read && strcmp(f.fields[file].value, value) == 0;
}

// Older EC2 instances run on Xen and carry "ec2" (or "EC2") at the start of
// their UUID and serial number.
bool starts_with_ec2(const DmiFinding &f, DmiFile file) noexcept
{
	return f.fields[file].read && strncasecmp(f.fields[file].value, "ec2", 3) == 0;
}

void named(DmiFinding *f, const char *vendor, DmiFile evidence) noexcept
{
	f->verdict = DmiVerdict::Vendor;
	f->vendor = vendor;
	f->evidence = evidence;
}

} // namespace

const char *dmi_file_name(DmiFile file) noexcept
{
	return file < kDmiFileCount ? kFileNames[file] : "";
}

void read_dmi(const char *root, DmiFinding *f) noexcept
{
	*f = DmiFinding{};
	bool any = false;
	for (int i = kDmiSysVendor; i <= kDmiChassisAssetTag; i++)
		any |= read_field(root, static_cast<DmiFile>(i), &f->fields[i]);
	if (!any)
		return; // Unreadable

	if (is(*f, kDmiChassisAssetTag, "7783-7084-3265-9085-8269-3286-77"))
		return named(f, "azure", kDmiChassisAssetTag);
	if (is(*f, kDmiChassisAssetTag, "OracleCloud.com"))
		return named(f, "oci", kDmiChassisAssetTag);
	if (is(*f, kDmiSysVendor, "Amazon EC2"))
		return named(f, "aws", kDmiSysVendor);
	if (is(*f, kDmiProductName, "Google Compute Engine"))
		return named(f, "gcp", kDmiProductName);
	if (is(*f, kDmiSysVendor, "Google"))
		return named(f, "gcp", kDmiSysVendor);
	if (is(*f, kDmiBiosVendor, "Google"))
		return named(f, "gcp", kDmiBiosVendor);

	read_field(root, kDmiProductUuid, &f->fields[kDmiProductUuid]);
	read_field(root, kDmiProductSerial, &f->fields[kDmiProductSerial]);
	if (starts_with_ec2(*f, kDmiProductUuid))
		return named(f, "aws", kDmiProductUuid);
	if (starts_with_ec2(*f, kDmiProductSerial))
		return named(f, "aws", kDmiProductSerial);
	// Only root may read the identifiers: a Xen guest that hides them from us
	// may still be an older EC2 instance, so it is not ruled out.
	bool xen = is(*f, kDmiSysVendor, "Xen") || is(*f, kDmiBiosVendor, "Xen");
	if (xen && !f->fields[kDmiProductUuid].read && !f->fields[kDmiProductSerial].read)
		f->verdict = DmiVerdict::Inconclusive;
	else
		f->verdict = DmiVerdict::NoVendor;
}

bool parse_probe_mode(const char *value, ProbeMode *mode) noexcept
{
	*mode = ProbeMode::Auto;
	if (!value || !*value || strcmp(value, "auto") == 0)
		return true;
	if (strcmp(value, "always") == 0)
		*mode = ProbeMode::Always;
	else if (strcmp(value, "off") == 0)
		*mode = ProbeMode::Off;
	else
		return false;
	return true;
}

size_t probe_plan(ProbeMode mode, const DmiFinding &dmi, const char *order[kVendorCount]) noexcept
{
	if (mode == ProbeMode::Off || (mode == ProbeMode::Auto && dmi.verdict == DmiVerdict::NoVendor))
		return 0;
	const char *first = mode == ProbeMode::Auto && dmi.verdict == DmiVerdict::Vendor ? dmi.vendor : nullptr;
	size_t n = 0;
	if (first)
		order[n++] = first;
	for (const char *vendor : kVendorOrder)
		if (!first || strcmp(vendor, first) != 0)
			order[n++] = vendor;
	return n;
}

} // namespace orvex::cloud
