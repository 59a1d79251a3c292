// The report operation, the per-thread error record and report callback.
#include "misc/ereport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct ErrorRecord
{
	int errcode;
	const char *filename;
	uint32_t lineno;
	const char *funcname;
	char message[2000];
};

constexpr size_t kRecordMessageLimit = 1999; // keeps at most 1998 characters

int library_verbosity = 0;

const char *level_label(int elevel) noexcept
{
	switch (elevel)
	{
		case 'E': return "error";
		case 'I': return "info";
		case 'D': return "debug";
		default: return "unknown";
	}
}

void orvex_extra_default_ereport_callback(int elevel, const char *filename,
                                          unsigned int lineno, const char *,
                                          const char *message)
{
	fprintf(stderr, "orvex-extra: [%s] %s (%s:%u)\n",
	        level_label(elevel), message, filename, lineno);
}

thread_local int tls_current_elevel = 'E';
thread_local orvex_extra_ereport_callback_type tls_ereport_callback =
	orvex_extra_default_ereport_callback;
thread_local ErrorRecord tls_error_record;

void fill_error_record(int errcode, const char *filename, unsigned int lineno,
                       const char *funcname, const char *fmt, va_list ap) noexcept
{
	ErrorRecord &rec = tls_error_record;
	rec.errcode = errcode;
	rec.filename = filename;
	rec.lineno = lineno;
	rec.funcname = funcname;
	vsnprintf(rec.message, kRecordMessageLimit, fmt, ap);
}

enum class FormatResult { Delivered, TooSmall, Failed };

// One formatting attempt in a buffer of bufsz bytes on this frame's stack;
// each attempt returns before the next one, so only the last buffer stays.
__attribute__((noinline)) FormatResult
format_and_deliver(size_t bufsz, int saved_errno, int elevel, const char *filename,
                   unsigned int lineno, const char *funcname, const char *fmt,
                   va_list ap) noexcept
{
	char buf[bufsz];
	errno = saved_errno; // %m describes the reporter's failure
	int n = vsnprintf(buf, bufsz, fmt, ap);
	if (n < 0)
		return FormatResult::Failed;
	if (static_cast<size_t>(n) >= bufsz)
		return FormatResult::TooSmall;
	errno = saved_errno;
	tls_ereport_callback(elevel, filename, lineno, funcname, buf);
	return FormatResult::Delivered;
}

} // namespace

ORVEX_EXPORT_VAR int *orvex_extra_ereport_level = &library_verbosity;
ORVEX_EXPORT_VAR int orvex_extra_diagnosis_level = 0;

int &orvex::current_elevel() noexcept
{
	return tls_current_elevel;
}

ORVEX_EXPORT void
orvex_extra_set_error(int errcode, const char *filename, unsigned int lineno,
                      const char *funcname, const char *fmt, va_list ap)
{
	if (errcode == 0)
		return;
	fill_error_record(errcode, filename, lineno, funcname, fmt, ap);
}

ORVEX_EXPORT void
__orvex_extra_set_error(int errcode, const char *filename, unsigned int lineno,
                        const char *funcname, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	orvex_extra_set_error(errcode, filename, lineno, funcname, fmt, ap);
	va_end(ap);
}

ORVEX_EXPORT void
orvex_extra_ereport(int elevel, const char *filename, int lineno,
                    const char *funcname, const char *fmt, ...)
{
	// errno is taken before anything else can change it: messages ending in
	// ": %m" and the error record both describe the caller's failed call.
	const int saved_errno = errno;
	va_list ap;

	if (elevel == 'E')
	{
		va_start(ap, fmt);
		fill_error_record(saved_errno != 0 ? saved_errno : -1,
		                  filename, (unsigned int) lineno, funcname, fmt, ap);
		va_end(ap);
	}

	// The callback gets the whole message: start small on the stack and
	// double until it fits.  Nothing is taken from the heap.
	for (size_t bufsz = 160;; bufsz *= 2)
	{
		va_start(ap, fmt);
		FormatResult r = format_and_deliver(bufsz, saved_errno, elevel, filename,
		                                    (unsigned int) lineno, funcname, fmt, ap);
		va_end(ap);
		if (r != FormatResult::TooSmall)
			break;
	}
	errno = saved_errno;
}

ORVEX_EXPORT int
orvex_extra_get_error(const char **p_filename, unsigned int *p_lineno,
                      const char **p_funcname, char *buffer, size_t buffer_sz)
{
	ErrorRecord &rec = tls_error_record;
	if (rec.errcode == 0)
		return 0;
	if (p_filename)
		*p_filename = rec.filename;
	if (p_lineno)
		*p_lineno = rec.lineno;
	if (p_funcname)
		*p_funcname = rec.funcname;
	if (buffer && buffer_sz > 0)
	{
		strncpy(buffer, rec.message, buffer_sz);
		buffer[buffer_sz - 1] = '\0';
	}
	int errcode = rec.errcode;
	rec.errcode = 0;
	return errcode;
}

ORVEX_EXPORT orvex_extra_ereport_callback_type
orvex_extra_register_ereport_callback(orvex_extra_ereport_callback_type callback)
{
	orvex_extra_ereport_callback_type prev = tls_ereport_callback;
	tls_ereport_callback = callback;
	return prev;
}

ORVEX_EXPORT int *
orvex_extra_register_ereport_level(int *p_level)
{
	int *prev = orvex_extra_ereport_level;
	orvex_extra_ereport_level = p_level;
	return prev;
}
