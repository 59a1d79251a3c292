// The cuFile driver's properties for the host: shown as one line of JSON,
// and tuned one setting at a time by name.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "gpudirect/cufile_api.h"
#include "gpudirect/cufile_status.h"
#include "misc/ereport.h"

namespace {

// Appends formatted pieces to the caller's buffer, cutting (but always
// terminating) what does not fit while counting the length of the whole text.
class TextWriter
{
public:
	// With a null buf the writer only counts, so a caller can learn the full length before giving
	// a buffer.
	TextWriter(char *buf, size_t size) noexcept : buf_(buf), size_(size) {}

	void add(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		// Once the buffer is full, vsnprintf gets no buffer and size 0: it writes nothing and only
		// returns the piece's length, so len_ keeps counting past size_.
		bool room = buf_ && len_ < size_;
		int n = vsnprintf(room ? buf_ + len_ : nullptr, room ? size_ - len_ : 0, fmt, ap);
		va_end(ap);
		// A negative result from vsnprintf adds nothing to the count.
		if (n > 0)
			len_ += static_cast<size_t>(n);
	}
	size_t length() const noexcept { return len_; }

private:
	char *buf_;
	size_t size_;
	size_t len_ = 0;
};

// Flag names by bit; bits without a name are not shown.
const char *const kDriverStatusFlags[] = {
	"LUSTER", "WAKAFS", "NFS", "GPFS", "NVME",
	"NVMEOF", "SCSI", "SCALEFLUX_CSD", "NVMESH", "BEEGFS",
};
const char *const kDriverControlFlags[] = {"USE_POLL_MODE", "ALLOW_COMPAT_MODE"};
const char *const kFeatureFlags[] = {"DYN_ROUTING", "BATCH_IO", "STREAMS"};

// Writes the names of the set bits below N in bit order, e.g. flags 0x11 with the status names
// gives [ "LUSTER", "NVME" ] then tail; zero flags give if_empty alone, without tail.
template <size_t N>
void add_flag_list(TextWriter &out, unsigned int flags, const char *const (&names)[N],
                   const char *if_empty, const char *tail) noexcept
{
	if (flags == 0)
	{
		out.add("%s", if_empty);
		return;
	}
	const char *sep = "";
	out.add("[");
	for (size_t bit = 0; bit < N; bit++)
	{
		if (flags & (1u << bit))
		{
			out.add("%s \"%s\"", sep, names[bit]);
			sep = ",";
		}
	}
	// The space before ] comes only after a name, so set bits that all lack names print [] then
	// tail.
	out.add("%s]%s", *sep ? " " : "", tail);
}

// strtoll over the whole string: not empty, no trailing characters, no
// overflow.  Leading blanks and a sign are accepted.
bool parse_value(const char *text, long long *value) noexcept
{
	if (!text)
	{
		errno = EINVAL;
		return false;
	}
	char *end;
	errno = 0;
	*value = strtoll(text, &end, 10);
	// On overflow strtoll clamps to LLONG_MAX or LLONG_MIN and leaves ERANGE in errno for the
	// caller.
	if (errno == ERANGE)
		return false;
	// Input like "12abc" stops end at 'a' and is refused, as is a string with no digits.
	if (end == text || *end != '\0')
	{
		errno = EINVAL;
		return false;
	}
	return true;
}

} // namespace

// Returns the length of the whole JSON text without its terminator, even when the buffer cut it,
// or -1 if the properties cannot be read; a caller whose length came back at or over buffer_sz can
// call again with length plus one.
ORVEX_EXPORT int cufile__get_property_v2(char *buffer, size_t buffer_sz)
{
	orvex::ReportScope report_scope;
	CUfileDrvProps_t p;
	memset(&p, 0, sizeof(p));
	CUfileError_t st = cuFileDriverGetProperties(&p);
	if (st.err != CU_FILE_SUCCESS)
	{
		ORVEX_CUFILE_ERROR(st, "failed on cuFileDriverGetProperties");
		return -1;
	}
	TextWriter out(buffer, buffer_sz);
	out.add("{ \"nvfs\" : { \"major_version\" : %u, \"minor_version\" : %u, "
	        "\"poll_threshold_size\" : %zu, \"max_direct_io_size\" : %zu, "
	        "\"driver_status_flags\" : ",
	        p.nvfs.major_version, p.nvfs.minor_version,
	        p.nvfs.poll_thresh_size, p.nvfs.max_direct_io_size);
	// The empty form carries its own comma since tail is written only after a list; the control
	// flags close the nvfs object and so take none.
	add_flag_list(out, p.nvfs.dstatusflags, kDriverStatusFlags, "null,", ",");
	out.add(" \"driver_control_flags\" : ");
	add_flag_list(out, p.nvfs.dcontrolflags, kDriverControlFlags, "null", "");
	out.add(" },");
	out.add(" \"feature_flags\" : ");
	add_flag_list(out, p.fflags, kFeatureFlags, "null, ", ",");
	out.add(" \"max_device_cache_size\" : %u, \"per_buffer_cache_size\" : %u, "
	        "\"max_device_pinned_mem_size\" : %u, \"max_batch_io_size\" : %u, "
	        "\"max_batch_io_timeout_msecs\" : %u}",
	        p.max_device_cache_size, p.per_buffer_cache_size,
	        p.max_device_pinned_mem_size, p.max_batch_io_size,
	        p.max_batch_io_timeout_msecs);
	// The text is a few hundred bytes; the length always fits.
	return static_cast<int>(out.length());
}

ORVEX_EXPORT int cufile__set_property_v2(const char *name, const char *value)
{
	orvex::ReportScope report_scope;
	enum Property { PollMode, PollThreshold, MaxDirectIo, MaxCache, MaxPinned };
	static const struct
	{
		const char *name;
		Property property;
	} settable[] = {
		{"poll_mode", PollMode},
		{"poll_threshold_size", PollThreshold},
		{"max_direct_io_size", MaxDirectIo},
		{"max_cache_size", MaxCache},
		{"max_pinned_memory_size", MaxPinned},
	};

	const auto *match = std::begin(settable);
	// A null name matches no entry and is reported as unknown.
	while (match != std::end(settable) && !(name && strcmp(name, match->name) == 0))
		match++;
	if (match == std::end(settable))
	{
		errno = EINVAL;
		ORVEX_ERROR("unknown property name '%s'", name ? name : "");
		return -1;
	}
	long long v;
	if (!parse_value(value, &v))
	{
		ORVEX_ERROR("invalid argument '%s' for %s", value ? value : "", match->name);
		return -1;
	}

	CUfileError_t st;
	const char *call;
	switch (match->property)
	{
		case PollMode:
		{
			// Switching poll mode keeps the threshold the driver has now.
			CUfileDrvProps_t p;
			memset(&p, 0, sizeof(p));
			st = cuFileDriverGetProperties(&p);
			if (st.err != CU_FILE_SUCCESS)
			{
				ORVEX_CUFILE_ERROR(st, "failed on cuFileDriverGetProperties");
				return -1;
			}
			call = "cuFileDriverSetPollMode";
			// Any non-zero value turns polling on.
			st = cuFileDriverSetPollMode(v != 0, p.nvfs.poll_thresh_size);
			break;
		}
		case PollThreshold:
			call = "cuFileDriverSetPollMode";
			// Setting the threshold also turns polling on.
			st = cuFileDriverSetPollMode(true, static_cast<size_t>(v));
			break;
		case MaxDirectIo:
			call = "cuFileDriverSetMaxDirectIOSize";
			st = cuFileDriverSetMaxDirectIOSize(static_cast<size_t>(v));
			break;
		case MaxCache:
			call = "cuFileDriverSetMaxCacheSize";
			st = cuFileDriverSetMaxCacheSize(static_cast<size_t>(v));
			break;
		case MaxPinned:
		default:
			call = "cuFileDriverSetMaxPinnedMemSize";
			st = cuFileDriverSetMaxPinnedMemSize(static_cast<size_t>(v));
			break;
	}
	// Both lookup failures and setter failures return -1, not the cuFile status code.
	if (st.err != CU_FILE_SUCCESS)
	{
		ORVEX_CUFILE_ERROR(st, "failed on %s", call);
		return -1;
	}
	return 0;
}
