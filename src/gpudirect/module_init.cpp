// Module start-up: the process-wide set-up the read paths need, the
// verbosity from the environment, and the build information line.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/ereport.h"
#include "misc/owners.h"
#include "misc/platform_root.h"
#include "orvex_source_revision.h"

static_assert(sizeof(ORVEX_SOURCE_REVISION) == 41, "the source revision is 40 hex digits");

ORVEX_EXPORT_VAR uint32_t orvex_extra_pg_version_num = 0;

namespace {

// ORVEX_EXTRA_EREPORT_LEVEL as a decimal number (leading blanks and a sign
// allowed, digits up to the first other character, none gives 0), clamped
// to 0..2.  Values too large for a long clamp like any other.
void set_verbosity_from_environment() noexcept
{
	const char *value = getenv("ORVEX_EXTRA_EREPORT_LEVEL");
	if (!value)
		return;
	long level = strtol(value, nullptr, 10);
	*orvex_extra_ereport_level = level < 0 ? 0 : level > 2 ? 2 : static_cast<int>(level);
}

// Whether a platform path exists; nothing is opened and no permission is
// needed beyond reaching it.
const char *presence(const char *path) noexcept
{
	orvex::PlatformPathBuf<PATH_MAX> buf;
	if (!ORVEX_PLATFORM_PATH(buf, "%s", path))
		return "off";
	return access(buf.str, F_OK) == 0 ? "on" : "off";
}

} // namespace

ORVEX_EXPORT char *
orvex_extra_module_init(uint32_t pg_version_num)
{
	orvex::ReportScope report_scope;
	gpudirect__driver_init_v2();
	orvex_extra_pg_version_num = pg_version_num;
	set_verbosity_from_environment();

	orvex::UniqueString owned_signature(orvex_extra_get_cloud_vm_signature());
	const char *signature = owned_signature.get();
	size_t size = signature ? strlen(signature) + 1024 : 1024;
	char *text = static_cast<char *>(malloc(size));
	if (!text)
	{
		ORVEX_ERROR("out of memory");
		return nullptr;
	}
	snprintf(text, size, "api_version=%08u,cufile=on,nvme_vorna=%s,nvidia-fs=%s,githash=%s%s%s",
	         static_cast<unsigned>(ORVEX_EXTRA_API_VERSION),
	         presence("/proc/nvme-vorna"),
	         presence("/proc/driver/nvidia-fs/version"),
	         ORVEX_SOURCE_REVISION,
	         signature ? "," : "", signature ? signature : "");
	return text;
}
