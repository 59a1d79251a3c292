// What the firmware's DMI data (/sys/class/dmi/id) say about who runs the
// machine.  Each of the four clouds fills them in a recognisable way, so the
// VM-signature call can ask the right metadata service first, and ask none
// on a machine that plainly is no cloud VM, instead of waiting out four
// refused or dropped connections.
//
// Self-contained (no reports, no library state): orvex-extra compiles the
// same file to explain the library's choice.
#pragma once

#include <cstddef>

namespace orvex::cloud {

enum class DmiVerdict
{
	Unreadable,   // no DMI data (no /sys/class/dmi, as in some containers): cannot tell
	Inconclusive, // a Xen guest whose identifiers are unreadable: may be an older EC2 instance
	NoVendor,     // readable, and none of the four clouds is named
	Vendor,       // names one of the four
};

// The files read, in this order.  The identifiers (product_uuid,
// product_serial) are only read when the first four name no vendor; the
// kernel lets only root read them.
enum DmiFile
{
	kDmiSysVendor,
	kDmiProductName,
	kDmiBiosVendor,
	kDmiChassisAssetTag,
	kDmiProductUuid,
	kDmiProductSerial,
	kDmiFileCount
};

inline constexpr size_t kDmiValueSize = 128;

struct DmiField
{
	bool read = false;           // the file could be read
	char value[kDmiValueSize]{}; // its first line, trimmed, cut at kDmiValueSize-1
};

struct DmiFinding
{
	DmiVerdict verdict = DmiVerdict::Unreadable;
	const char *vendor = nullptr;   // "aws", "azure", "oci" or "gcp" for Vendor
	DmiFile evidence = kDmiFileCount; // the file that named it
	DmiField fields[kDmiFileCount];
};

// The file name of one DMI field ("sys_vendor", ...).
const char *dmi_file_name(DmiFile file) noexcept;

// Reads the DMI files below root ("" for "/") and judges them.
void read_dmi(const char *root, DmiFinding *finding) noexcept;

// ORVEX_EXTRA_CLOUD_PROBE: auto (the default) lets the DMI data decide,
// always asks the four vendors in the fixed order, off asks none.
enum class ProbeMode
{
	Auto,
	Always,
	Off,
};

// The mode a value of the variable selects (NULL or "" is auto); false when
// the value is none of the three, and auto then applies.
bool parse_probe_mode(const char *value, ProbeMode *mode) noexcept;

// The fixed order in which the vendors are asked when nothing says better.
inline constexpr const char *kVendorOrder[] = {"aws", "azure", "oci", "gcp"};
inline constexpr size_t kVendorCount = sizeof(kVendorOrder) / sizeof(kVendorOrder[0]);

// The vendors to ask, in order, into order[]; returns how many (0 to
// kVendorCount).  A vendor the DMI data name comes first, the others follow
// in the fixed order in case it does not answer; unreadable or inconclusive
// DMI data leave the fixed order; DMI data that name no cloud ask nobody.
size_t probe_plan(ProbeMode mode, const DmiFinding &dmi, const char *order[kVendorCount]) noexcept;

} // namespace orvex::cloud
